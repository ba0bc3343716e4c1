// For the Windows tests that start the stand-in game client: where it is,
// and a log sink that keeps what the launcher logged.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/log.h"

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

class captureSink : public base::LogSink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mu);
        text += line;
    }
    std::mutex mu;
    std::string text;
};

}  // namespace launcher::gametest
