#include <windows.h>

#include "base/error.h"
#include "base/shared_errors.h"
#include "orvelplan/store/install_lock.h"

namespace orvelplan {

base::Result<OpenFile> lockFirstByte(const OpenFile& file) {
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(file.nativeHandle()), GetCurrentProcess(), &dup,
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return base::fail(base::lastSystemError("duplicate " + file.name()));
    }
    OpenFile held = OpenFile::adopt(reinterpret_cast<std::intptr_t>(dup), file.name());
    OVERLAPPED at{};
    if (!LockFileEx(dup, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        DWORD e = GetLastError();
        if (e == ERROR_LOCK_VIOLATION || e == ERROR_SHARING_VIOLATION || e == ERROR_IO_PENDING) {
            return base::fail(base::errOtherLauncherOpen);
        }
        SetLastError(e);
        return base::fail(base::lastSystemError("lock " + file.name()));
    }
    return held;
}

}  // namespace orvelplan
