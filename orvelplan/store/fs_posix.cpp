// Linux side of the file-system layer. Paths beneath the root are resolved by
// openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS, which refuses escapes and
// every symbolic link in one call; kernels without it (before 5.6) get a walk
// that opens one component at a time with O_NOFOLLOW and checks each by fd.
// The last component is always opened or examined without following it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/store/fs.h"

namespace orvelplan {

using base::Error;
using base::Result;

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::atomic<bool> openat2Missing{false};

std::int64_t fileTime(const timespec& ts) {
    constexpr std::int64_t kUnixEpoch = 116444736000000000;  // 1970-01-01 in 100 ns since 1601-01-01
    return static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kUnixEpoch;
}

FileInfo fromStat(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode)) {
        info.kind = FileKind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = FileKind::directory;
    } else if (S_ISLNK(st.st_mode)) {
        info.kind = FileKind::symlink;
    }
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    info.volume = static_cast<std::uint64_t>(st.st_dev);
    info.fileId = static_cast<std::uint64_t>(st.st_ino);
    info.modifyTime = fileTime(st.st_mtim);
    info.changeTime = fileTime(st.st_ctim);
    return info;
}

Error rejected(std::string_view op, std::string_view rel) {
    return Error::wrapping(base::format("%s %s: %s", op, rel, base::errUpdateRejected.text()),
                           std::vector<Error>{base::errUpdateRejected, base::errIsLink});
}

// A failed resolution: ELOOP (a link on the way) and EXDEV (an escape seen by
// RESOLVE_BENEATH) are refusals, everything else is the system's failure.
Error failure(std::string_view op, std::string_view rel, int code) {
    if (code == ELOOP || code == EXDEV) return rejected(op, rel);
    return base::systemError(base::format("%s %s", op, rel), code);
}

Error invalidOnRoot(std::string_view op, std::string_view rel) {
    return base::errorf("%s %s: la carpeta raiz: %w", op, rel, base::errInvalid);
}

std::string joined(const std::vector<std::string>& comps, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += '/';
        out += comps[i];
    }
    return out;
}

// Opens the first n components beneath root (n == 0: the root itself).
// O_NOFOLLOW|O_CLOEXEC are always added. Returns the fd or -errno.
int openBeneath(int root, Resolver resolver, const std::vector<std::string>& comps, std::size_t n, int flags,
                mode_t mode) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (n == 0) {
        int fd = ::openat(root, ".", flags, mode);
        return fd < 0 ? -errno : fd;
    }
    if (resolver == Resolver::automatic && !openat2Missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        std::string rel = joined(comps, n);
        for (int attempt = 0;; ++attempt) {
            long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            // EAGAIN: the kernel saw a concurrent rename and could not vouch for the walk.
            if (errno == EAGAIN && attempt < 8) continue;
            if (errno != ENOSYS) return -errno;
            openat2Missing.store(true, std::memory_order_relaxed);
            break;
        }
    }
    int cur = root;
    Fd held;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        Fd next(::openat(cur, comps[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return -errno;
        struct stat st;
        if (::fstat(next.get(), &st) != 0) return -errno;
        if (S_ISLNK(st.st_mode)) return -ELOOP;
        if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
        held = std::move(next);
        cur = held.get();
    }
    int fd = ::openat(cur, comps[n - 1].c_str(), flags, mode);
    return fd < 0 ? -errno : fd;
}

// The folder made of the first n components. readable: opened for reading
// (fsync, listing) rather than as a bare path reference.
Result<Fd> openFolder(const RootedDir& root, const std::vector<std::string>& comps, std::size_t n, bool readable,
                      std::string_view op, std::string_view rel) {
    int fd = openBeneath(static_cast<int>(root.nativeHandle()), root.resolver(), comps, n,
                         readable ? O_RDONLY | O_NONBLOCK : O_PATH, 0);
    if (fd < 0) return base::fail(failure(op, rel, -fd));
    Fd dir(fd);
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) return base::fail(failure(op, rel, errno));
    if (S_ISLNK(st.st_mode)) return base::fail(rejected(op, rel));
    if (!S_ISDIR(st.st_mode)) return base::fail(failure(op, rel, ENOTDIR));
    return dir;
}

// The item's own status inside an open folder; -errno on failure.
int statIn(int dir, const std::string& name, struct stat& st) {
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

Result<OpenFile> openItem(const RootedDir& root, std::string_view rel, int flags, mode_t mode, std::string_view op) {
    if (!root.isOpen()) return base::fail(base::errorf("%s %s: %w", op, rel, base::errInvalid));
    auto comps = relativeComponents(rel);
    if (!comps) return base::fail(comps.error());
    int fd = openBeneath(static_cast<int>(root.nativeHandle()), root.resolver(), *comps, comps->size(), flags, mode);
    if (fd < 0) return base::fail(failure(op, rel, -fd));
    Fd file(fd);
    // O_NONBLOCK only kept a planted FIFO from hanging the open.
    if (flags & O_NONBLOCK) {
        int fl = ::fcntl(file.get(), F_GETFL);
        if (fl < 0 || ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return base::fail(failure(op, rel, errno));
    }
    return OpenFile::adopt(file.release(), std::string(rel));
}

Error ioError(std::string_view op, const std::string& name) {
    return base::lastSystemError(base::format("%s %s", op, name));
}

}  // namespace

Result<RootedDir> RootedDir::open(const base::Path& folder, Resolver resolver) {
    auto abs = cleanAbsolute(folder);
    if (!abs) return base::fail(abs.error());
    std::string text = base::pathText(*abs);
    Fd ref(::open(abs->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (ref.get() < 0) return base::fail(failure("open", text, errno));
    struct stat st;
    if (::fstat(ref.get(), &st) != 0) return base::fail(failure("open", text, errno));
    if (S_ISLNK(st.st_mode)) return base::fail(rejected("open", text));
    if (!S_ISDIR(st.st_mode)) return base::fail(failure("open", text, ENOTDIR));
    // Reopened from the checked reference, so it is the folder that was checked.
    Fd dir(::openat(ref.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return base::fail(failure("open", text, errno));
    RootedDir out;
    out.handle_ = dir.release();
    out.path_ = std::move(*abs);
    out.resolver_ = resolver;
    return out;
}

void RootedDir::close() {
    if (handle_ != kNone) {
        ::close(static_cast<int>(handle_));
        handle_ = kNone;
    }
}

Result<std::optional<FileInfo>> RootedDir::info(std::string_view rel) const {
    auto comps = relativeComponents(rel);
    if (!comps) return base::fail(comps.error());
    if (!isOpen()) return base::fail(base::errorf("stat %s: %w", rel, base::errInvalid));
    struct stat st;
    if (comps->empty()) {
        if (::fstat(static_cast<int>(handle_), &st) != 0) return base::fail(failure("stat", rel, errno));
        return std::optional<FileInfo>(fromStat(st));
    }
    auto parent = openFolder(*this, *comps, comps->size() - 1, false, "stat", rel);
    if (!parent) {
        if (base::is(parent.error(), base::errNotFound)) return std::optional<FileInfo>();
        return base::fail(parent.error());
    }
    if (int rc = statIn(parent->get(), comps->back(), st); rc != 0) {
        if (rc == -ENOENT || rc == -ENOTDIR) return std::optional<FileInfo>();
        return base::fail(failure("stat", rel, -rc));
    }
    return std::optional<FileInfo>(fromStat(st));
}

Result<OpenFile> RootedDir::openRead(std::string_view rel) const {
    return openItem(*this, rel, O_RDONLY | O_NONBLOCK, 0, "open");
}

Result<OpenFile> RootedDir::createNew(std::string_view rel, unsigned mode) const {
    return openItem(*this, rel, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode & 07777), "create");
}

Result<OpenFile> RootedDir::openWrite(std::string_view rel) const {
    return openItem(*this, rel, O_WRONLY | O_NONBLOCK, 0, "open");
}

Result<OpenFile> RootedDir::openShared(std::string_view rel, unsigned mode) const {
    return openItem(*this, rel, O_RDWR | O_CREAT | O_NONBLOCK, static_cast<mode_t>(mode & 07777), "open");
}

Error RootedDir::mkdir(std::string_view rel) const {
    auto comps = relativeComponents(rel);
    if (!comps) return comps.error();
    if (comps->empty()) return invalidOnRoot("mkdir", rel);
    auto parent = openFolder(*this, *comps, comps->size() - 1, true, "mkdir", rel);
    if (!parent) return parent.error();
    if (::mkdirat(parent->get(), comps->back().c_str(), 0700) != 0) return failure("mkdir", rel, errno);
    // The new entry lives in the parent: flush it, or a crash can take the
    // folder away with whatever is later moved into it.
    if (::fsync(parent->get()) != 0) return failure("fsync", rel, errno);
    return Error();
}

namespace {
Error removeItem(const RootedDir& root, std::string_view rel, bool folder) {
    const char* op = folder ? "rmdir" : "remove";
    auto comps = relativeComponents(rel);
    if (!comps) return comps.error();
    if (comps->empty()) return invalidOnRoot(op, rel);
    auto parent = openFolder(root, *comps, comps->size() - 1, false, op, rel);
    if (!parent) return parent.error();
    struct stat st;
    if (int rc = statIn(parent->get(), comps->back(), st); rc != 0) return failure(op, rel, -rc);
    if (S_ISLNK(st.st_mode)) return rejected(op, rel);
    if (folder && !S_ISDIR(st.st_mode)) return failure(op, rel, ENOTDIR);
    if (!folder && S_ISDIR(st.st_mode)) return failure(op, rel, EISDIR);
    if (::unlinkat(parent->get(), comps->back().c_str(), folder ? AT_REMOVEDIR : 0) != 0)
        return failure(op, rel, errno);
    return Error();
}
}  // namespace

Error RootedDir::removeFile(std::string_view rel) const {
    return removeItem(*this, rel, false);
}

Error RootedDir::removeDir(std::string_view rel) const {
    return removeItem(*this, rel, true);
}

namespace {
// Moves from to to beneath the root; replace says whether an item at to is
// replaced (never a link) or the move fails with EEXIST.
Error moveItem(const RootedDir& root, std::string_view from, std::string_view to, bool replace) {
    const char* op = replace ? "rename" : "move";
    std::string what = base::format("%s %s", from, to);
    auto src = relativeComponents(from);
    if (!src) return src.error();
    auto dst = relativeComponents(to);
    if (!dst) return dst.error();
    if (src->empty() || dst->empty()) return invalidOnRoot(op, what);
    auto srcDir = openFolder(root, *src, src->size() - 1, true, op, what);
    if (!srcDir) return srcDir.error();
    auto dstDir = openFolder(root, *dst, dst->size() - 1, true, op, what);
    if (!dstDir) return dstDir.error();
    struct stat st;
    if (int rc = statIn(srcDir->get(), src->back(), st); rc != 0) return failure(op, what, -rc);
    if (S_ISLNK(st.st_mode)) return rejected(op, what);
    const char* srcName = src->back().c_str();
    const char* dstName = dst->back().c_str();
    if (replace) {
        if (int rc = statIn(dstDir->get(), dst->back(), st); rc == 0 && S_ISLNK(st.st_mode)) {
            return rejected(op, what);
        }
        if (::renameat(srcDir->get(), srcName, dstDir->get(), dstName) != 0) return failure(op, what, errno);
    } else if (::renameat2(srcDir->get(), srcName, dstDir->get(), dstName, RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return failure(op, what, errno);
        // File systems without RENAME_NOREPLACE: a new link fails when the name is taken.
        if (::linkat(srcDir->get(), srcName, dstDir->get(), dstName, 0) != 0) return failure(op, what, errno);
        if (::unlinkat(srcDir->get(), srcName, 0) != 0) return failure(op, what, errno);
    }
    // The move lives in the folders' entries: flush them so it survives a crash.
    if (::fsync(dstDir->get()) != 0) return failure("fsync", what, errno);
    struct stat a, b;
    if (::fstat(srcDir->get(), &a) != 0 || ::fstat(dstDir->get(), &b) != 0) return failure("fsync", what, errno);
    if ((a.st_dev != b.st_dev || a.st_ino != b.st_ino) && ::fsync(srcDir->get()) != 0) {
        return failure("fsync", what, errno);
    }
    return Error();
}
}  // namespace

Error RootedDir::rename(std::string_view from, std::string_view to) const {
    return moveItem(*this, from, to, true);
}

Error RootedDir::moveNoReplace(std::string_view from, std::string_view to) const {
    return moveItem(*this, from, to, false);
}

Error RootedDir::syncFolder(std::string_view rel) const {
    auto comps = relativeComponents(rel);
    if (!comps) return comps.error();
    auto dir = openFolder(*this, *comps, comps->size(), true, "fsync", rel);
    if (!dir) return dir.error();
    if (::fsync(dir->get()) != 0) return failure("fsync", rel, errno);
    return Error();
}

Result<std::vector<DirEntry>> RootedDir::list(std::string_view rel) const {
    auto comps = relativeComponents(rel);
    if (!comps) return base::fail(comps.error());
    auto dir = openFolder(*this, *comps, comps->size(), true, "list", rel);
    if (!dir) return base::fail(dir.error());
    DIR* d = ::fdopendir(dir->get());
    if (!d) return base::fail(failure("list", rel, errno));
    dir->release();  // owned by d now
    std::vector<DirEntry> out;
    Error err;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) err = failure("list", rel, errno);
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (int rc = statIn(::dirfd(d), name, st); rc != 0) {
            if (rc == -ENOENT) continue;  // removed since the listing was read
            err = failure("list", rel, -rc);
            break;
        }
        out.push_back(DirEntry{std::move(name), fromStat(st)});
    }
    ::closedir(d);
    if (err) return base::fail(err);
    return out;
}

Result<OpenFile> RootedDir::openDirectory(std::string_view rel) const {
    auto comps = relativeComponents(rel);
    if (!comps) return base::fail(comps.error());
    auto dir = openFolder(*this, *comps, comps->size(), true, "list", rel);
    if (!dir) return base::fail(dir.error());
    return OpenFile::adopt(dir->release(), std::string(rel));
}

Result<std::size_t> OpenFile::read(std::span<char> buf) {
    if (!isOpen()) return base::fail(base::errorf("read %s: %w", name_, base::errInvalid));
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::fail(ioError("read", name_));
    }
}

Error OpenFile::writeAll(std::string_view bytes) {
    if (!isOpen()) return base::errorf("write %s: %w", name_, base::errInvalid);
    while (!bytes.empty()) {
        ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return ioError("write", name_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Error();
}

Error OpenFile::flush() {
    if (!isOpen()) return base::errorf("fsync %s: %w", name_, base::errInvalid);
    if (::fsync(static_cast<int>(handle_)) != 0) return ioError("fsync", name_);
    return Error();
}

Result<FileInfo> OpenFile::info() const {
    if (!isOpen()) return base::fail(base::errorf("stat %s: %w", name_, base::errInvalid));
    struct stat st;
    if (::fstat(static_cast<int>(handle_), &st) != 0) return base::fail(ioError("stat", name_));
    return fromStat(st);
}

Error OpenFile::close() {
    if (!isOpen()) return Error();
    int fd = static_cast<int>(std::exchange(handle_, kNone));
    // The fd is gone after close even when it reports an error; never retry.
    if (::close(fd) != 0) return ioError("close", name_);
    return Error();
}

Error OpenFile::writeAt(std::uint64_t offset, std::string_view bytes) {
    if (!isOpen()) return base::errorf("write %s: %w", name_, base::errInvalid);
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(static_cast<int>(handle_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return ioError("write", name_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return Error();
}

Result<std::size_t> OpenFile::readAt(std::uint64_t offset, std::span<char> buf) {
    if (!isOpen()) return base::fail(base::errorf("read %s: %w", name_, base::errInvalid));
    for (;;) {
        ssize_t n = ::pread(static_cast<int>(handle_), buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::fail(ioError("read", name_));
    }
}

Result<OpenFile> leaseFile(const OpenFile& file) {
    if (!file.isOpen()) return base::fail(base::errorf("lease %s: %w", file.name(), base::errInvalid));
    int fd = static_cast<int>(file.nativeHandle());
    struct stat before;
    if (::fstat(fd, &before) != 0) return base::fail(ioError("lease", file.name()));
    std::string proc = base::format("/proc/self/fd/%d", fd);
    Fd lease(::open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (lease.get() < 0) {
        if (errno != ENOENT) return base::fail(ioError("lease", file.name()));
        // No /proc: a duplicate shares the offset but is still the same file.
        int mode = ::fcntl(fd, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) == O_WRONLY || (mode & O_PATH)) {
            return base::fail(base::errorf("lease %s: %w", file.name(), base::errUnsupported));
        }
        lease = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (lease.get() < 0) return base::fail(ioError("lease", file.name()));
    } else {
        int fl = ::fcntl(lease.get(), F_GETFL);
        if (fl < 0 || ::fcntl(lease.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
            return base::fail(ioError("lease", file.name()));
    }
    struct stat after;
    if (::fstat(lease.get(), &after) != 0) return base::fail(ioError("lease", file.name()));
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        return base::fail(base::errorf("lease %s: otro archivo: %w", file.name(), base::errUpdateRejected));
    }
    return OpenFile::adopt(lease.release(), file.name());
}

Result<FileInfo> pathInfo(const base::Path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return base::fail(base::lastSystemError(base::format("stat %s", base::pathText(path))));
    return fromStat(st);
}

Result<std::uint64_t> availableBytes(const base::Path& folder) {
    struct statvfs vfs;
    if (::statvfs(folder.c_str(), &vfs) != 0) {
        return base::fail(base::lastSystemError(base::format("statvfs %s", base::pathText(folder))));
    }
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace orvelplan
