#include "orvelplan/store/install_lock.h"

#include "base/shared_errors.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

const base::Error errUnsafeUpdateDir = base::Error::make("directorio de update inseguro");
const base::Error errUnsafeLockFile = base::Error::make("archivo de bloqueo de update inseguro");

base::Result<InstallLock> installLockIn(const RootedDir& root) {
    const std::string store(store::kFolder);
    auto dir = root.info(store);
    if (!dir) return base::fail(dir.error());
    if (*dir && (*dir)->isLinkOrReparse()) return base::fail(errUnsafeUpdateDir);
    if (!*dir) {
        base::Error err = root.mkdir(store);
        if (err && !err.is(base::errExists)) return base::fail(err);
        // Someone else may have made it meanwhile: look again.
        auto again = root.info(store);
        if (!again) return base::fail(again.error());
        if (!*again || (*again)->isLinkOrReparse()) return base::fail(errUnsafeUpdateDir);
    }
    auto file = root.openShared(store::kInstallLock, 0600);
    if (!file) {
        if (file.error().is(base::errUpdateRejected)) return base::fail(errUnsafeLockFile);
        return base::fail(file.error());
    }
    auto info = file->info();
    if (!info) return base::fail(info.error());
    if (!info->isRegular() || info->reparse || info->links != 1) return base::fail(errUnsafeLockFile);
    auto locked = lockFirstByte(*file);
    if (!locked) return base::fail(locked.error());
    return InstallLock(std::move(*locked));
}

base::Result<InstallLock> installLock(const base::Path& folder) {
    auto root = RootedDir::open(folder);
    if (!root) return base::fail(root.error());
    return installLockIn(*root);
}

}  // namespace orvelplan
