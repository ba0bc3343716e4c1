// Holds the installation lock of a folder for the process tests:
// hold_lock <installation folder> <signal folder>. Writes <signal>/held once
// the lock is taken and keeps it until <signal>/release appears (at most two
// minutes).
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "orvelplan/store/install_lock.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hold_lock FOLDER SIGNALS\n");
        return 2;
    }
    auto lock = orvelplan::installLock(base::Path(argv[1]));
    if (!lock) {
        std::fprintf(stderr, "%s\n", lock.error().text().c_str());
        return 1;
    }
    const std::filesystem::path signals(argv[2]);
    std::ofstream(signals / "held") << "held\n";
    for (int i = 0; i < 1200 && !std::filesystem::exists(signals / "release"); ++i) Sleep(100);
    return 0;
}
