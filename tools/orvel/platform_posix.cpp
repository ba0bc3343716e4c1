#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/orvel/platform.h"

namespace orvel {

base::Error writeNewSecretFile(const base::Path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::lastSystemError("open " + base::pathText(path));
    // The umask could only have narrowed the mode; set it exactly anyway.
    base::Error err;
    if (::fchmod(fd, 0600) != 0) err = base::lastSystemError("chmod");
    std::size_t done = 0;
    while (!err && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = base::lastSystemError("write " + base::pathText(path));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = base::lastSystemError("fsync");
    if (::close(fd) != 0 && !err) err = base::lastSystemError("close");
    if (err) ::unlink(path.c_str());
    return err;
}

bool stderrIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace orvel
