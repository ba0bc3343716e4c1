#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/durable_file.h"
#include "base/format.h"
#include "base/native_file.h"

namespace base {

Result<NewFile> NewFile::create(const Path& path, unsigned mode) {
    // O_EXCL with O_NOFOLLOW: a name taken by a link fails too, so nothing
    // planted beside the target can redirect the write.
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
    if (fd < 0) return fail(lastSystemError(format("open %s", pathText(path))));
    return NewFile(fd);
}

Error NewFile::writeAll(std::string_view bytes) {
    if (handle_ == kNone) return errorf("write: %w", errInvalid);
    return writeAllNative(handle_, bytes);
}

Error NewFile::flush() {
    if (handle_ == kNone) return errorf("fsync: %w", errInvalid);
    return flushNative(handle_);
}

Error NewFile::close() {
    if (handle_ == kNone) return Error();
    // The fd is gone after close even when it reports an error; never retry.
    if (::close(static_cast<int>(std::exchange(handle_, kNone))) != 0) return lastSystemError("close");
    return Error();
}

Error syncFolder(const Path& folder) {
    Path p = folder.empty() ? Path(".") : folder;
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastSystemError(format("fsync %s", pathText(p)));
    Error err;
    if (::fsync(fd) != 0) err = lastSystemError(format("fsync %s", pathText(p)));
    ::close(fd);
    return err;
}

Error syncFile(const Path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return lastSystemError(format("open %s", pathText(path)));
    Error err;
    if (::fsync(fd) != 0) err = lastSystemError(format("fsync %s", pathText(path)));
    ::close(fd);
    return err;
}

Error replaceDurably(const Path& from, const Path& to, FolderSync sync) {
    Path src = cleanPath(from), dst = cleanPath(to);
    if (Error err = renameReplace(src, dst)) return err;
    if (sync == FolderSync::later) return Error();
    // The rename lives in the folders' entries: flush them so it survives a crash.
    if (Error err = syncFolder(dst.parent_path())) return err;
    if (src.parent_path() != dst.parent_path()) return syncFolder(src.parent_path());
    return Error();
}

}  // namespace base
