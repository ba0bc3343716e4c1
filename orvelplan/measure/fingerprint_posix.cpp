// Linux fingerprints. The seven values come from statx, for an open file and
// for every entry of a listing alike, so both give the same text:
//   volume serial  <- the device (stx_dev_major, stx_dev_minor) in the
//                     kernel's 32-bit encoding, the low 32 bits of makedev:
//                     minor[7:0] | major[11:0] << 8 | minor[19:8] << 20;
//   file number    <- stx_ino (64 bits);
//   size           <- stx_size;
//   last write     <- stx_mtime (last change of the data);
//   change time    <- stx_ctime (last change of the data or the metadata);
// the times as 100-nanosecond intervals since 1601-01-01, as Windows counts.
// Replacing, renaming into place, rewriting or touching a file changes the
// inode, the ctime or both, as it changes the file ID or ChangeTime on NTFS.
// A folder is read in 64 KiB getdents64 batches and each entry is examined
// once, relative to the open folder, without following links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "orvelplan/measure/fingerprint.h"

namespace orvelplan {

namespace {

constexpr unsigned kNeeded = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

// 100-ns intervals since 1601-01-01; false when the value does not fit.
bool fileTime(const struct statx_timestamp& ts, std::int64_t& out) {
    constexpr std::int64_t kUnixEpoch = 116444736000000000;  // 1970-01-01 in 100 ns since 1601-01-01
    std::int64_t ticks = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{10000000}, &ticks)) return false;
    if (__builtin_add_overflow(ticks, static_cast<std::int64_t>(ts.tv_nsec / 100), &ticks)) return false;
    return !__builtin_add_overflow(ticks, kUnixEpoch, &out);
}

std::uint32_t volumeOf(const struct statx& st) {
    const std::uint32_t major = st.stx_dev_major, minor = st.stx_dev_minor;
    return (minor & 0xffu) | ((major & 0xfffu) << 8) | ((minor & 0xfff00u) << 12);
}

// The fingerprint of a regular file's status; empty when a value is missing.
std::string fromStatx(const struct statx& st) {
    if ((st.stx_mask & kNeeded) != kNeeded) return {};
    std::int64_t modified = 0, changed = 0;
    if (!fileTime(st.stx_mtime, modified) || !fileTime(st.stx_ctime, changed) || changed == 0) return {};
    return fingerprint(volumeOf(st), st.stx_ino, st.stx_size, modified, changed);
}

int statxAt(int dir, const char* name, int flags, struct statx& st) {
    return ::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kNeeded, &st) == 0 ? 0 : errno;
}

struct linuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

}  // namespace

std::string fileFingerprint(const OpenFile& file) {
    if (!file.isOpen()) return {};
    struct statx st;
    if (statxAt(static_cast<int>(file.nativeHandle()), "", AT_EMPTY_PATH, st) != 0) return {};
    return fromStatx(st);
}

std::optional<directoryListing> listFingerprints(const base::Context& ctx, const OpenFile& dir, const FileInfo&) {
    const int fd = static_cast<int>(dir.nativeHandle());

    directoryListing out;
    // 8-byte aligned, as the records are.
    std::vector<std::uint64_t> buf(kListingBatchBytes / sizeof(std::uint64_t));
    auto* bytes = reinterpret_cast<char*>(buf.data());
    for (;;) {
        if (ctx.done()) return std::nullopt;
        long got = ::syscall(SYS_getdents64, fd, bytes, kListingBatchBytes);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return out;
        for (long off = 0; off < got;) {
            const auto* e = reinterpret_cast<const linuxDirent64*>(bytes + off);
            if (e->d_reclen == 0 || e->d_reclen > got - off) return std::nullopt;
            off += e->d_reclen;
            // Folders, links and special files are never catalog files; their
            // status is not needed when the listing already says what they are.
            if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
            const char* name = e->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            struct statx st;
            if (int err = statxAt(fd, name, 0, st); err != 0) {
                if (err == ENOENT) continue;  // removed since the batch was read
                return std::nullopt;
            }
            if ((st.stx_mask & STATX_TYPE) == 0 || !S_ISREG(st.stx_mode) || st.stx_ino == 0) continue;
            std::string fp = fromStatx(st);
            if (fp.empty()) continue;
            out.insert_or_assign(std::string(name),
                                 directoryMeasurement{std::move(fp), static_cast<std::int64_t>(st.stx_size)});
            if (out.size() > kListingEntriesMax) return std::nullopt;
        }
    }
}

}  // namespace orvelplan
