#include "tools/orvel/args.h"

#include "base/format.h"
#include "base/text.h"

namespace orvel {

const base::Error errUsage = base::Error::make("bad usage");

std::optional<std::string> Args::value(std::string_view name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

base::Result<Args> parseArgs(const std::vector<std::string>& argv, const ArgSpec& spec) {
    Args out;
    for (const auto& a : argv) {
        if (a == "--help" || a == "-h") {
            out.flags.insert("help");
            return out;
        }
    }
    bool onlyPositionals = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (onlyPositionals || !base::startsWith(a, "--")) {
            out.positionals.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyPositionals = true;
            continue;
        }
        std::string name = a.substr(2);
        std::optional<std::string> inline_;
        if (auto eq = name.find('='); eq != std::string::npos) {
            inline_ = name.substr(eq + 1);
            name.resize(eq);
        }
        if (spec.flags.contains(name)) {
            if (inline_) return base::fail(base::errorf("%w: --%s takes no value", errUsage, name));
            if (!out.flags.insert(name).second) return base::fail(base::errorf("%w: --%s given twice", errUsage, name));
            continue;
        }
        if (!spec.valued.contains(name)) return base::fail(base::errorf("%w: unknown option --%s", errUsage, name));
        std::string v;
        if (inline_) {
            v = *inline_;
        } else {
            if (i + 1 >= argv.size()) return base::fail(base::errorf("%w: --%s needs a value", errUsage, name));
            v = argv[++i];
        }
        if (!out.values.emplace(name, v).second) {
            return base::fail(base::errorf("%w: --%s given twice", errUsage, name));
        }
    }
    if (out.positionals.size() != spec.positionals) {
        return base::fail(base::errorf("%w: expected %d argument(s), got %d", errUsage,
                                       static_cast<int>(spec.positionals), static_cast<int>(out.positionals.size())));
    }
    return out;
}

base::Result<std::string> required(const Args& args, std::string_view name) {
    auto v = args.value(name);
    if (!v || v->empty()) return base::fail(base::errorf("%w: --%s is required", errUsage, name));
    return *v;
}

base::Result<long long> integerOption(const Args& args, std::string_view name, long long fallback, long long low,
                                      long long high) {
    auto v = args.value(name);
    if (!v) return fallback;
    auto n = base::parseInt64(*v);
    if (!n || *n < low || *n > high) {
        return base::fail(base::errorf("%w: --%s must be an integer from %d to %d", errUsage, name, low, high));
    }
    return *n;
}

}  // namespace orvel
