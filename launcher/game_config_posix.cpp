// The platform operations of the game folder checks on Linux, where the
// launcher's portable code is built and tested.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/text.h"
#include "launcher/game_config.h"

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

base::Error singleName(std::string_view name) {
    auto comps = orvelplan::relativeComponents(name);
    if (!comps) return comps.error();
    if (comps->size() != 1) return base::errorf("move %s: %w", name, base::errInvalid);
    return base::Error();
}

}  // namespace

const systemFiles& hostSystemFiles() {
    static const posixSystemFiles files;
    return files;
}

base::Error moveNoReplace(const orvelplan::RootedDir& root, std::string_view from, std::string_view to) {
    if (base::Error err = singleName(from)) return err;
    if (base::Error err = singleName(to)) return err;
    if (!root.isOpen()) return base::errorf("move %s: %w", from, base::errInvalid);
    const int dir = static_cast<int>(root.nativeHandle());
    const std::string src(from);
    const std::string dst(to);
    if (::renameat2(dir, src.c_str(), dir, dst.c_str(), RENAME_NOREPLACE) == 0) return root.syncFolder(".");
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return base::lastSystemError(base::format("renameat2 %s %s", from, to));
    }
    // File systems without RENAME_NOREPLACE: a new link fails when the name is taken.
    if (::linkat(dir, src.c_str(), dir, dst.c_str(), 0) != 0) {
        return base::lastSystemError(base::format("linkat %s %s", from, to));
    }
    if (::unlinkat(dir, src.c_str(), 0) != 0) return base::lastSystemError(base::format("unlinkat %s", from));
    return root.syncFolder(".");
}

std::vector<std::string> prerequisites() {
    return prerequisites(hostSystemFiles());
}

base::Error writeUISettings(const base::Path& root) {
    return writeUISettings(root, moveNoReplace);
}

void seedUISettings(const base::Path& root) {
    seedUISettings(root, moveNoReplace);
}

}  // namespace launcher
