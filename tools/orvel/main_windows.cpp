#include <iostream>
#include <string>
#include <vector>

#include "base/wide_windows.h"
#include "tools/orvel/commands.h"
#include "tools/orvel/platform.h"

// Arguments arrive as UTF-16; the tool works in UTF-8 throughout.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(base::narrow(argv[i]));
    return orvel::runCommand(args, std::cout, std::cerr, {orvel::stderrIsTerminal()});
}
