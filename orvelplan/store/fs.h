// The engine's file-system layer. Everything inside the installation folder is
// reached through a RootedDir: paths are relative to the folder, use "/" as
// separator and can never leave it, neither through ".." nor through a
// symbolic link, junction or other reparse point. The checks that decide
// what is refused are small functions over FileInfo, so they can be tested
// with made-up information where a platform cannot make the real thing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"

namespace orvelplan {

enum class FileKind { regular, directory, symlink, other };

// What the system reports about one item, never about the target of a link.
struct FileInfo {
    FileKind kind = FileKind::other;
    bool reparse = false;  // carries the reparse-point attribute (Windows)
    std::uint64_t size = 0;
    std::uint64_t links = 0;      // hard-link count; 0 when the source does not report it
    std::uint64_t volume = 0;     // volume serial number / device
    std::uint64_t fileId = 0;     // file number / inode
    std::int64_t modifyTime = 0;  // last write, 100-ns intervals since 1601-01-01
    std::int64_t changeTime = 0;  // last change of data or metadata, same unit; 0 when unknown

    bool isDir() const { return kind == FileKind::directory; }
    bool isRegular() const { return kind == FileKind::regular; }
    // A symbolic link or anything with the reparse-point attribute: never followed, always refused.
    bool isLinkOrReparse() const { return kind == FileKind::symlink || reparse; }
};

// Windows attribute bits as FileInfo reads them (kind and reparse only).
void applyWindowsAttributes(FileInfo& info, std::uint32_t attributes);

// errUpdateRejected unless the item has exactly one name and is neither a
// folder, a link nor a reparse point.
[[nodiscard]] base::Error checkSingleLink(const FileInfo& info, std::string_view name);
// errUpdateRejected unless the item is a folder that is neither a link nor a reparse point.
[[nodiscard]] base::Error checkPlainFolder(const FileInfo& info, std::string_view name);

// The components of a path relative to the root. "." components are dropped
// (so "." is the root itself, an empty list); an empty path or component,
// "..", a leading "/", and "\", ":" or NUL anywhere are refused with
// errUpdateRejected: none of them can name an item beneath the root.
[[nodiscard]] base::Result<std::vector<std::string>> relativeComponents(std::string_view rel);

// An absolute path with "." and ".." resolved by text and no trailing
// separator. RootedDir::open and checkFolderChain both use it, so they look at
// the same folder.
[[nodiscard]] base::Result<base::Path> cleanAbsolute(const base::Path& folder);
// The path with "." components, ".." and duplicate separators cleaned by text.
base::Path cleanPath(const base::Path& path);

// An open file. Move-only; a moved-from OpenFile owns nothing.
class OpenFile {
public:
    OpenFile() = default;
    ~OpenFile();
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // Bytes read into buf; 0 at the end of the file.
    [[nodiscard]] base::Result<std::size_t> read(std::span<char> buf);
    // Reads until limit bytes or the end of the file, whichever comes first.
    [[nodiscard]] base::Result<std::string> readUpTo(std::size_t limit);
    [[nodiscard]] base::Error writeAll(std::string_view bytes);
    // Flushes the file's data and metadata to the disk (fsync / FlushFileBuffers).
    [[nodiscard]] base::Error flush();
    // Information by handle: what the open file is now, whatever its name.
    [[nodiscard]] base::Result<FileInfo> info() const;
    [[nodiscard]] base::Result<std::uint64_t> size() const;
    // Closes the handle and reports what the system said.
    [[nodiscard]] base::Error close();
    // Writes all of bytes at offset, leaving the file's position as it was
    // not promised; other parts of the file are untouched.
    [[nodiscard]] base::Error writeAt(std::uint64_t offset, std::string_view bytes);
    // Bytes read into buf from offset; 0 at or past the end of the file.
    [[nodiscard]] base::Result<std::size_t> readAt(std::uint64_t offset, std::span<char> buf);

    bool isOpen() const { return handle_ != kNone; }
    // The relative path the file was opened by, for messages.
    const std::string& name() const { return name_; }
    std::intptr_t nativeHandle() const { return handle_; }

    // Takes ownership of a native handle (fd / HANDLE).
    static OpenFile adopt(std::intptr_t handle, std::string name) { return OpenFile(handle, std::move(name)); }

private:
    static constexpr std::intptr_t kNone = -1;
    OpenFile(std::intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void release();
    std::intptr_t handle_ = kNone;
    std::string name_;
};

struct DirEntry {
    std::string name;
    // From the listing itself; links is 0 where the listing does not report it.
    FileInfo info;
};

// How a RootedDir resolves paths on Linux: automatic uses openat2 with
// RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS and walks component by component only
// when the kernel lacks it; walk always walks (tests use it to cover the
// fallback). Windows always walks.
enum class Resolver { automatic, walk };

// A handle on a folder through which every item beneath it is reached.
// Move-only; a moved-from RootedDir owns nothing. Safe for concurrent use:
// every operation resolves its path afresh from the held handle.
//
// Refusals (escapes, links, reparse points) are errUpdateRejected; failures of
// the system come through base::systemError, so is(err, base::errNotFound),
// errExists or errSharing can be asked.
class RootedDir {
public:
    RootedDir() = default;
    ~RootedDir();
    RootedDir(RootedDir&& other) noexcept;
    RootedDir& operator=(RootedDir&& other) noexcept;
    RootedDir(const RootedDir&) = delete;
    RootedDir& operator=(const RootedDir&) = delete;

    // Opens the folder (made absolute with cleanAbsolute). The folder itself
    // must be a directory and not a link or reparse point; the folders above
    // it are checkFolderChain's business.
    [[nodiscard]] static base::Result<RootedDir> open(const base::Path& folder,
                                                      Resolver resolver = Resolver::automatic);

    // Like lstat: the item's own information; none (and no error) when it does not exist.
    [[nodiscard]] base::Result<std::optional<FileInfo>> info(std::string_view rel) const;
    // For reading; other readers, writers and deleters are not excluded.
    [[nodiscard]] base::Result<OpenFile> openRead(std::string_view rel) const;
    // A new file, write only; errExists when the name is taken. On Windows only
    // the owner-write bit of mode matters (without it the file is read-only).
    [[nodiscard]] base::Result<OpenFile> createNew(std::string_view rel, unsigned mode) const;
    // An existing file for writing, without truncating it.
    [[nodiscard]] base::Result<OpenFile> openWrite(std::string_view rel) const;
    // A file for reading and writing that other openers may hold the same
    // way at once, made (with mode) when missing. For lock files.
    [[nodiscard]] base::Result<OpenFile> openShared(std::string_view rel, unsigned mode) const;
    // One folder (permission bits 0700); errExists when the name is taken.
    // Durable when it returns: the parent's entries are flushed (Linux; on
    // Windows the parent is flushed through a handle opened for it).
    [[nodiscard]] base::Error mkdir(std::string_view rel) const;
    // The folder and every missing folder above it (0700), each as durable as
    // mkdir makes it. An item on the way that exists but is not a plain
    // folder is refused.
    [[nodiscard]] base::Error mkdirAll(std::string_view rel) const;
    // A file carrying the Windows read-only attribute is removed all the same.
    // Not flushed: a caller that relies on the file being gone after a crash
    // flushes the folder (syncFolder) once it has removed what it removes.
    [[nodiscard]] base::Error removeFile(std::string_view rel) const;
    // An empty folder; errExists when it is not empty.
    [[nodiscard]] base::Error removeDir(std::string_view rel) const;
    // Moves from over to, replacing a file at to (read-only on Windows or
    // not), durably: write-through on Windows; on Linux the folders involved
    // are flushed after the rename. The moved file keeps its attributes.
    [[nodiscard]] base::Error rename(std::string_view from, std::string_view to) const;
    // Moves from to to without ever replacing anything: a failure wrapping
    // errExists when to exists (a link or reparse point included). A link or
    // reparse point at from is refused as rename refuses it; the move is as
    // durable as rename's.
    [[nodiscard]] base::Error moveNoReplace(std::string_view from, std::string_view to) const;
    // Flushes a folder's entries to the disk: fsync, or FlushFileBuffers on a
    // handle that may add entries on Windows (renames are written through
    // there already; new folders and removals are not).
    [[nodiscard]] base::Error syncFolder(std::string_view rel) const;
    // The folder's entries except "." and "..", in no particular order.
    [[nodiscard]] base::Result<std::vector<DirEntry>> list(std::string_view rel) const;
    // The folder itself, opened for reading its entries by handle (the root
    // for "."). Refused like any other item when it is a link or reparse
    // point; a non-folder fails as the system says.
    [[nodiscard]] base::Result<OpenFile> openDirectory(std::string_view rel) const;

    bool isOpen() const { return handle_ != kNone; }
    const base::Path& path() const { return path_; }
    Resolver resolver() const { return resolver_; }
    std::intptr_t nativeHandle() const { return handle_; }
    void close();

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
    base::Path path_;
    Resolver resolver_ = Resolver::automatic;
};

// Relative paths of folders that checkedStat has already examined.
using DirCache = std::unordered_set<std::string>;
using InfoSource = std::function<base::Result<std::optional<FileInfo>>(std::string_view rel)>;

// Examines each prefix of rel ("a", "a/b", ...) in order without following
// links: a missing prefix gives none and no error; a link or reparse point
// gives errUpdateRejected; any other failure is returned. Folders examined
// before (recorded in cache) are skipped, except the last component, which is
// always examined. Returns the last component's information.
[[nodiscard]] base::Result<std::optional<FileInfo>> checkedStat(const RootedDir& root, std::string_view rel,
                                                                DirCache* cache);
// The same walk over any source of information (tests inject one).
[[nodiscard]] base::Result<std::optional<FileInfo>> checkedStatWith(std::string_view rel, DirCache* cache,
                                                                    const InfoSource& source);

// The item's own information by absolute path, without following it.
[[nodiscard]] base::Result<FileInfo> pathInfo(const base::Path& path);

using PathInfoSource = std::function<base::Result<FileInfo>(const base::Path&)>;
// From the folder (made absolute) up to its volume's root, every folder must
// be a directory that is neither a link nor carries the reparse-point
// attribute (so junctions and mount points are refused): errUpdateRejected
// otherwise. A failure to examine a folder is returned unchanged.
[[nodiscard]] base::Error checkFolderChain(const base::Path& folder);
[[nodiscard]] base::Error checkFolderChainWith(const base::Path& absoluteFolder, const PathInfoSource& source);

// errUpdateRejected unless the open file has a single link and is neither a
// folder nor a link or reparse point.
[[nodiscard]] base::Error singleLink(const OpenFile& file);

// A second handle on the same file, for reading. On Windows its sharing mode
// is read and delete: nobody can open the file for writing while the lease is
// open, and the lease itself cannot be taken while somebody writes. Linux has
// no sharing modes: the lease is the same inode opened again read-only
// (through /proc/self/fd), so it keeps reading that file even when its name is
// replaced, but it does not keep writers out.
[[nodiscard]] base::Result<OpenFile> leaseFile(const OpenFile& file);

// Free bytes available to the calling user on the folder's volume.
[[nodiscard]] base::Result<std::uint64_t> availableBytes(const base::Path& folder);

// True when the error is, or wraps, a sharing or lock violation.
bool isSharing(const base::Error& err);

struct SharingRetry {
    std::chrono::nanoseconds limit = std::chrono::seconds(5);
    std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
};

// Runs op and runs it again every interval while it fails with a sharing or
// lock violation, until limit has passed on the context's clock (then the
// violation is returned) or the context ends (then its cause is returned).
[[nodiscard]] base::Error retrySharing(const base::Context& ctx, const std::function<base::Error()>& op,
                                       SharingRetry timing = {});

// Moves src over dst (both cleaned with cleanPath) so that the move has reached
// the disk when it returns. For files outside the installation folder; the
// same as base::replaceDurably.
[[nodiscard]] base::Error DurableReplace(const base::Path& src, const base::Path& dst);

// Replaces the file rel beneath the root with bytes, taking the steps of
// base::writeFileDurably through the rooted handle. An existing rel must be a
// regular file with a single name (bare errUpdateRejected otherwise; a link or
// reparse point on the way is refused as checkedStat refuses it). The bytes go
// through "<rel>.tmp": a leftover of an interrupted write is removed first, the
// new file (0600) must have a single name, is written, flushed and closed, and
// is renamed over rel durably, sharing violations retried as retrySharing does.
// After a failure the temporary file stays until the next write removes it.
[[nodiscard]] base::Error writeFileDurably(const base::Context& ctx, const RootedDir& root, std::string_view rel,
                                           std::string_view bytes);

}  // namespace orvelplan
