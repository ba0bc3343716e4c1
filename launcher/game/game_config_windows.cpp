// The Win32 side of the game folder checks: the system folders the
// prerequisite probes look at.
#include <windows.h>

#include "base/text.h"
#include "base/wide_windows.h"
#include "launcher/game/game_config.h"

namespace launcher {
namespace {

struct FindHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~FindHandle() {
        if (h != INVALID_HANDLE_VALUE) FindClose(h);
    }
};

class windowsSystemFiles final : public systemFiles {
public:
    std::string systemRoot() const override { return base::getEnv("SystemRoot"); }

    std::vector<std::string> subfolders(const base::Path& folder, std::string_view prefix) const override {
        std::vector<std::string> out;
        auto pattern = base::wide(prefix);
        if (!pattern) return out;
        std::wstring query = (folder / (*pattern + L"*")).wstring();
        WIN32_FIND_DATAW data{};
        FindHandle find;
        find.h = FindFirstFileExW(query.c_str(), FindExInfoBasic, &data, FindExSearchLimitToDirectories, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
        if (find.h == INVALID_HANDLE_VALUE) return out;
        do {
            // The search-limit flag is only advisory.
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) out.push_back(base::narrow(data.cFileName));
        } while (FindNextFileW(find.h, &data));
        return out;
    }

    bool fileExists(const base::Path& path) const override {
        DWORD attrs = GetFileAttributesW(path.wstring().c_str());
        return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
    }
};

}  // namespace

const systemFiles& hostSystemFiles() {
    static const windowsSystemFiles files;
    return files;
}

std::vector<std::string> prerequisites() {
    return prerequisites(hostSystemFiles());
}

}  // namespace launcher
