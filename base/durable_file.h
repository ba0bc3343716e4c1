// Whole-file replacement that survives a crash, for files outside the game
// folder (the remembered device, an origin's objects, packs and documents): a
// new temporary file beside the target is written, flushed and closed, then
// renamed over the target and the folder is flushed, so the target holds
// either the old bytes or the new ones. Inside the game folder the engine takes
// the same steps through its rooted handle (orvelplan::writeFileDurably).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace base {

// Whether a replacement flushes the folder at once, or the caller flushes it
// once after a batch of replacements into the same folder.
enum class FolderSync { now, later };

// A file created for writing; it never replaces or follows anything that is
// already there. Move-only; a moved-from NewFile owns nothing.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Write-only; errExists when the name is taken, by a link too. On Windows
    // only the owner-write bit of mode matters (without it the file is
    // created read-only); elsewhere the umask applies, as for any new file.
    static Result<NewFile> create(const Path& path, unsigned mode);

    Error writeAll(std::string_view bytes);
    // Flushes the file's data and metadata to the disk (fsync / FlushFileBuffers).
    Error flush();
    // Closes the handle and reports what the system said.
    Error close();
    bool isOpen() const { return handle_ != kNone; }

private:
    static constexpr std::intptr_t kNone = -1;
    explicit NewFile(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = kNone;
};

// The steps every durable write shares, for any file with writeAll, flush and
// close (NewFile here, the engine's OpenFile in the game folder): the file is
// flushed only when everything was written and always closed, and every
// failure is reported, joined.
template <class File>
Error flushClose(File& file, const Error& written) {
    Error flushed = written ? Error() : file.flush();
    Error closed = file.close();
    return join({written, flushed, closed});
}
template <class File>
Error writeFlushClose(File& file, std::string_view bytes) {
    Error written = file.writeAll(bytes);
    return flushClose(file, written);
}

// Flushes the folder's entries, so that the names renamed, made or removed in
// it survive a crash (fsync; FlushFileBuffers on the folder on Windows, where
// renames are written through already but new folders and removals are not).
Error syncFolder(const Path& folder);
// Flushes a file that something else wrote and closed, by its path.
Error syncFile(const Path& path);

// createDirectories, and the folder that holds each folder it made flushed
// (syncFolder), so that a crash cannot take a new folder away with what is
// later written into it.
Error createFoldersDurably(const Path& folder, unsigned mode);

// Moves from over to (both cleaned with cleanPath) so that the move has
// reached the disk when it returns: MoveFileExW with MOVEFILE_REPLACE_EXISTING
// and MOVEFILE_WRITE_THROUGH on Windows; on Linux rename and then the folders
// of both flushed, unless sync is later (the caller flushes them).
Error replaceDurably(const Path& from, const Path& to, FolderSync sync = FolderSync::now);

// A temporary file named tempName in the target's folder that becomes the
// target on commit. Dropped without a successful commit, the temporary file is
// closed and removed.
class DurableFile {
public:
    DurableFile() = default;
    ~DurableFile();
    DurableFile(DurableFile&& other) noexcept;
    DurableFile& operator=(DurableFile&& other) noexcept;
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    // Creates the temporary file (NewFile::create: a taken name fails). The
    // caller picks tempName, unpredictable where others can write the folder.
    static Result<DurableFile> create(const Path& target, std::string_view tempName, unsigned mode);

    Error write(std::string_view bytes);
    // Flushes and closes the temporary file and moves it over the target
    // (replaceDurably). On any failure the temporary file is removed.
    Error commit(FolderSync sync = FolderSync::now);

    const Path& tempPath() const { return temp_; }
    const Path& target() const { return target_; }

private:
    void discard();
    NewFile file_;
    Path temp_;
    Path target_;
};

// DurableFile in one call: target holds exactly bytes afterwards, or is as it
// was and no temporary file is left.
Error writeFileDurably(const Path& target, std::string_view bytes, std::string_view tempName, unsigned mode);

// For a temporary file that something else wrote and closed (a pack): flushes
// it and moves it over target as replaceDurably does, removing it on failure.
Error placeFileDurably(const Path& temp, const Path& target, FolderSync sync = FolderSync::now);

}  // namespace base
