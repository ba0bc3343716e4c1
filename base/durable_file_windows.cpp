#include <windows.h>

#include <utility>

#include "base/durable_file.h"
#include "base/format.h"
#include "base/native_file.h"

namespace base {

Result<NewFile> NewFile::create(const Path& path, unsigned mode) {
    // CREATE_NEW fails on any existing name, a link or reparse point included.
    DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastSystemError(format("open %s", pathText(path))));
    return NewFile(reinterpret_cast<std::intptr_t>(h));
}

Error NewFile::writeAll(std::string_view bytes) {
    if (handle_ == kNone) return errorf("write: %w", errInvalid);
    return writeAllNative(handle_, bytes);
}

Error NewFile::flush() {
    if (handle_ == kNone) return errorf("FlushFileBuffers: %w", errInvalid);
    return flushNative(handle_);
}

Error NewFile::close() {
    if (handle_ == kNone) return Error();
    if (!CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)))) return lastSystemError("close");
    return Error();
}

Error syncFolder(const Path& folder) {
    // Renames are written through already; a folder's new or removed entries
    // are not. FlushFileBuffers wants write access, for a folder the right to
    // add entries, and a folder opens only with backup semantics.
    Path p = folder.empty() ? Path(".") : folder;
    HANDLE h = CreateFileW(p.wstring().c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastSystemError(format("fsync %s", pathText(p)));
    Error err;
    if (!FlushFileBuffers(h)) err = lastSystemError(format("fsync %s", pathText(p)));
    CloseHandle(h);
    return err;
}

Error syncFile(const Path& path) {
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastSystemError(format("open %s", pathText(path)));
    Error err;
    if (!FlushFileBuffers(h)) err = lastSystemError(format("flush %s", pathText(path)));
    CloseHandle(h);
    return err;
}

Error replaceDurably(const Path& from, const Path& to, FolderSync) {
    // renameReplace is MoveFileExW with MOVEFILE_WRITE_THROUGH: the move is on
    // the disk when it returns, so there is no folder to flush afterwards.
    return renameReplace(cleanPath(from), cleanPath(to));
}

}  // namespace base
