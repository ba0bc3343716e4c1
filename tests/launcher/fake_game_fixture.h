// For the Windows tests that start the stand-in game client: where it is.
#pragma once

#include <filesystem>
#include <string>

#include "base/fs.h"

namespace launcher::gametest {

// The stand-in's path from VURO_FAKE_GAME; ctest hands a Unix path, which
// Wine serves from drive Z:.
inline std::filesystem::path fakeGame() {
    std::string p = base::getEnv("VURO_FAKE_GAME");
    if (p.starts_with("/")) p = "Z:" + p;
    for (char& c : p) {
        if (c == '/') c = '\\';
    }
    return base::pathFromText(p);
}

}  // namespace launcher::gametest
