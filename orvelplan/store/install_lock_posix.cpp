#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/shared_errors.h"
#include "orvelplan/store/install_lock.h"

namespace orvelplan {

base::Result<OpenFile> lockFirstByte(const OpenFile& file) {
    int dup = ::fcntl(static_cast<int>(file.nativeHandle()), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return base::fail(base::lastSystemError("dup " + file.name()));
    OpenFile held = OpenFile::adopt(dup, file.name());
    // An open-file-description lock: it belongs to this opening of the file,
    // so a second opening in the same process is refused as another process
    // would be, and closing the other descriptor does not drop it.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(dup, F_OFD_SETLK, &fl) != 0) {
        if (errno == EAGAIN || errno == EACCES) return base::fail(base::errOtherLauncherOpen);
        return base::fail(base::lastSystemError("lock " + file.name()));
    }
    return held;
}

}  // namespace orvelplan
