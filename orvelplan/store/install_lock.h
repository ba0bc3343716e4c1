// The installation lock: an exclusive lock on the first byte of
// store::kInstallLock that admits one process at a time to change the
// folder (a launcher window from start to close, a maintenance command while
// it runs, the self-replacement helper while it applies, orvel's engine
// commands). The lock lasts as long as its handle stays open.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/fs.h"
#include "orvelplan/store/fs.h"

namespace orvelplan {

extern const base::Error errUnsafeUpdateDir;  // "directorio de update inseguro"
extern const base::Error errUnsafeLockFile;   // "archivo de bloqueo de update inseguro"

// A held lock. Move-only; destroying it (or release) lets the next process in.
class InstallLock {
public:
    InstallLock() = default;
    explicit InstallLock(OpenFile file) : file_(std::move(file)) {}
    InstallLock(InstallLock&&) noexcept = default;
    InstallLock& operator=(InstallLock&&) noexcept = default;

    bool held() const { return file_.isOpen(); }
    // The handle as a plain number (0 when nothing is held).
    std::intptr_t number() const { return held() ? file_.nativeHandle() : 0; }
    void release() { (void)file_.close(); }

private:
    OpenFile file_;
};

// Takes the lock of the installation in folder without waiting. A ".update"
// that is a link or reparse point is refused before anything is opened inside
// it (errUnsafeUpdateDir); a lock file that is not a plain file with a single
// name is errUnsafeLockFile; a lock held by anyone else (this process
// included) is base::errOtherLauncherOpen.
[[nodiscard]] base::Result<InstallLock> installLock(const base::Path& folder);
// The same inside a folder that is already open.
[[nodiscard]] base::Result<InstallLock> installLockIn(const RootedDir& root);

// Platform part: a second handle on file that holds an exclusive, immediate
// lock on byte 0; base::errOtherLauncherOpen when someone holds it.
[[nodiscard]] base::Result<OpenFile> lockFirstByte(const OpenFile& file);

}  // namespace orvelplan
