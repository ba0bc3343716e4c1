#include <iostream>
#include <string>
#include <vector>

#include "tools/orvel/commands.h"
#include "tools/orvel/platform.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return orvel::runCommand(args, std::cout, std::cerr, {orvel::stderrIsTerminal()});
}
