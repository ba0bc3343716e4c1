// The tool's commands: usage, option checks and exit statuses around the
// functions that do the work.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orvel {

struct RunEnvironment {
    bool terminal = false;  // standard error is a terminal
};

// argv without the program name. Returns the exit status: 0 success, 1 a
// failure (its text on err), 2 bad usage (with the usage text on err).
[[nodiscard]] int runCommand(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                             const RunEnvironment& env = {});

}  // namespace orvel
