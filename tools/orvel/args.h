// A small command-line parser for the tool: "--name value", "--name=value",
// flags, and positional arguments. Anything it does not know is bad usage.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvel {

// Bad usage: the caller prints the command's usage and exits with status 2.
extern const base::Error errUsage;

struct ArgSpec {
    std::set<std::string, std::less<>> valued;  // options that take a value, without "--"
    std::set<std::string, std::less<>> flags;   // options without a value
    std::size_t positionals = 0;                // exactly this many
};

struct Args {
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> flags;
    std::vector<std::string> positionals;

    [[nodiscard]] bool has(std::string_view name) const { return values.contains(name) || flags.contains(name); }
    [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
};

// "--help" is always known; when present nothing else is checked.
[[nodiscard]] base::Result<Args> parseArgs(const std::vector<std::string>& argv, const ArgSpec& spec);

// The value of a required option, or errUsage naming it.
[[nodiscard]] base::Result<std::string> required(const Args& args, std::string_view name);

// A decimal integer option within [low, high]; fallback when absent.
[[nodiscard]] base::Result<long long> integerOption(const Args& args, std::string_view name, long long fallback,
                                                    long long low, long long high);

}  // namespace orvel
