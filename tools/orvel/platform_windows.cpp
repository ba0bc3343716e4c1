#include <windows.h>

#include <io.h>

#include <stdio.h>
#include <algorithm>

#include "tools/orvel/platform.h"

namespace orvel {

namespace {
struct HandleCloser {
    HANDLE h;
    ~HandleCloser() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
}  // namespace

base::Error writeNewSecretFile(const base::Path& path, std::string_view bytes) {
    // CREATE_NEW never replaces; the file inherits the folder's access list,
    // which on a profile folder admits only its owner and the system.
    HandleCloser f{CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return base::lastSystemError("open " + base::pathText(path));
    base::Error err;
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (!WriteFile(f.h, bytes.data() + done, want, &n, nullptr)) {
            err = base::lastSystemError("write " + base::pathText(path));
            break;
        }
        done += n;
    }
    if (!err && !FlushFileBuffers(f.h)) err = base::lastSystemError("flush");
    CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
    if (err) DeleteFileW(path.c_str());
    return err;
}

bool stderrIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

}  // namespace orvel
