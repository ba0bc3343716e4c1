#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/fs.h"
#include "base/native_file.h"

namespace base {

Error systemError(std::string_view op, long code) {
    Error kind;
    switch (code) {
        case ENOENT: case ENOTDIR: kind = errNotFound; break;
        case EEXIST: case ENOTEMPTY: kind = errExists; break;
        case EACCES: case EPERM: case EROFS: kind = errPermission; break;
        case EBUSY: case ETXTBSY: case EAGAIN: kind = errSharing; break;
        case ENOSPC: case EDQUOT: kind = errNoSpace; break;
        case ELOOP: kind = errIsLink; break;
        case EINVAL: case ENAMETOOLONG: kind = errInvalid; break;
        case ENOSYS: case EOPNOTSUPP: kind = errUnsupported; break;
        default: break;
    }
    return Error::system(format("%s: %s", op, std::strerror(static_cast<int>(code))), code, kind);
}

Error lastSystemError(std::string_view op) { return systemError(op, errno); }

Result<AppendFile> AppendFile::open(const Path& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fail(lastSystemError(format("open %s", pathText(path))));
    return AppendFile(fd);
}

Error writeAllNative(std::intptr_t handle, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(static_cast<int>(handle), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastSystemError("write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Error();
}

Error flushNative(std::intptr_t handle) {
    if (::fsync(static_cast<int>(handle)) != 0) return lastSystemError("fsync");
    return Error();
}

Error AppendFile::write(std::string_view bytes) {
    if (handle_ == kNone) return errorf("write: %w", errInvalid);
    return writeAllNative(handle_, bytes);
}

Error AppendFile::sync() {
    if (handle_ == kNone) return errorf("sync: %w", errInvalid);
    return flushNative(handle_);
}

void AppendFile::close() {
    if (handle_ != kNone) {
        ::close(static_cast<int>(handle_));
        handle_ = kNone;
    }
}

Error createDirectories(const Path& path, unsigned mode) {
    if (path.empty()) return errorf("mkdir: %w", errInvalid);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Error();
        return systemError(format("mkdir %s", pathText(path)), ENOTDIR);
    }
    Path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        if (auto err = createDirectories(parent, mode)) return err;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return lastSystemError(format("mkdir %s", pathText(path)));
    }
    return Error();
}

Result<std::uint64_t> fileSize(const Path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(lastSystemError(format("stat %s", pathText(path))));
    return static_cast<std::uint64_t>(st.st_size);
}

Error renameReplace(const Path& from, const Path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return lastSystemError(format("rename %s %s", pathText(from), pathText(to)));
    }
    return Error();
}

Result<std::string> readFileLimited(const Path& path, std::uint64_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(lastSystemError(format("open %s", pathText(path))));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error err = lastSystemError(format("read %s", pathText(path)));
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::uint64_t>(n) > limit) {
            ::close(fd);
            return fail(errorf("read %s: %w: mayor que %d bytes", pathText(path), errInvalid, limit));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<Path> executablePath() {
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return fail(lastSystemError("readlink /proc/self/exe"));
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return Path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::string getEnv(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
}

void setEnv(std::string_view name, std::string_view value) {
    if (value.empty()) {
        ::unsetenv(std::string(name).c_str());
    } else {
        ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
    }
}

std::string pathText(const Path& p) { return p.string(); }

Path pathFromText(std::string_view text) { return Path(std::string(text)); }

}  // namespace base
