// The host's system files on Linux, where the launcher's portable code is
// built and tested.
#include <filesystem>

#include "base/text.h"
#include "launcher/game/game_config.h"

namespace launcher {
namespace {

class posixSystemFiles final : public systemFiles {
public:
    std::string systemRoot() const override { return base::getEnv("SystemRoot"); }

    std::vector<std::string> subfolders(const base::Path& folder, std::string_view prefix) const override {
        std::vector<std::string> out;
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::string name = base::pathText(it->path().filename());
            std::error_code dirErr;
            if (base::startsWith(base::asciiLower(name), base::asciiLower(prefix)) && it->is_directory(dirErr)) {
                out.push_back(std::move(name));
            }
        }
        return out;
    }

    bool fileExists(const base::Path& path) const override {
        std::error_code ec;
        auto st = std::filesystem::status(path, ec);
        return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
    }
};

}  // namespace

const systemFiles& hostSystemFiles() {
    static const posixSystemFiles files;
    return files;
}

std::vector<std::string> prerequisites() {
    return prerequisites(hostSystemFiles());
}

}  // namespace launcher
