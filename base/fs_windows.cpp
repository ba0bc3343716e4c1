#include <windows.h>

#include <cstdlib>

#include "base/format.h"
#include "base/fs.h"
#include "base/native_file.h"
#include "base/wide_windows.h"

namespace base {
namespace {
std::wstring wpath(const Path& p) { return p.wstring(); }

std::string messageFor(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n && buf) {
        text = narrow(std::wstring_view(buf, n));
        LocalFree(buf);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (text.empty()) text = format("error %d", static_cast<unsigned long>(code));
    return text;
}
}  // namespace

Error systemError(std::string_view op, long code) {
    Error kind;
    switch (static_cast<DWORD>(code)) {
        case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE: case ERROR_BAD_NETPATH:
            kind = errNotFound; break;
        case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: case ERROR_DIR_NOT_EMPTY: kind = errExists; break;
        case ERROR_ACCESS_DENIED: case ERROR_WRITE_PROTECT: case ERROR_PRIVILEGE_NOT_HELD: kind = errPermission; break;
        case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: case ERROR_USER_MAPPED_FILE: kind = errSharing; break;
        case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: kind = errNoSpace; break;
        case ERROR_CANT_ACCESS_FILE: case ERROR_CANT_RESOLVE_FILENAME: case ERROR_NOT_A_REPARSE_POINT:
            kind = errIsLink; break;
        case ERROR_INVALID_PARAMETER: case ERROR_INVALID_NAME: case ERROR_FILENAME_EXCED_RANGE: kind = errInvalid; break;
        case ERROR_NOT_SUPPORTED: case ERROR_CALL_NOT_IMPLEMENTED: kind = errUnsupported; break;
        default: break;
    }
    return Error::system(format("%s: %s", op, messageFor(static_cast<DWORD>(code))), code, kind);
}

Error lastSystemError(std::string_view op) { return systemError(op, static_cast<long>(GetLastError())); }

Result<AppendFile> AppendFile::open(const Path& path, unsigned mode) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end,
    // as O_APPEND does, even with other writers.
    DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE h = CreateFileW(wpath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastSystemError(format("open %s", pathText(path))));
    return AppendFile(reinterpret_cast<std::intptr_t>(h));
}

Error writeAllNative(std::intptr_t handle, std::string_view bytes) {
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD done = 0;
        if (!WriteFile(h, bytes.data(), chunk, &done, nullptr)) return lastSystemError("write");
        // A write that moves nothing would otherwise loop for ever.
        if (done == 0) return systemError("write", ERROR_WRITE_FAULT);
        bytes.remove_prefix(done);
    }
    return Error();
}

Error flushNative(std::intptr_t handle) {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle))) return lastSystemError("FlushFileBuffers");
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
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = kNone;
    }
}

Error createDirectories(const Path& path, unsigned mode) {
    if (path.empty()) return errorf("mkdir: %w", errInvalid);
    DWORD attrs = GetFileAttributesW(wpath(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error();
        return systemError(format("mkdir %s", pathText(path)), ERROR_ALREADY_EXISTS);
    }
    Path parent = path.parent_path();
    if (!parent.empty() && parent != path && parent != path.root_path()) {
        if (auto err = createDirectories(parent, mode)) return err;
    }
    if (!CreateDirectoryW(wpath(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return lastSystemError(format("mkdir %s", pathText(path)));
    }
    return Error();
}

Result<std::uint64_t> fileSize(const Path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wpath(path).c_str(), GetFileExInfoStandard, &data)) {
        return fail(lastSystemError(format("stat %s", pathText(path))));
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Error renameReplace(const Path& from, const Path& to) {
    if (!MoveFileExW(wpath(from).c_str(), wpath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return lastSystemError(format("rename %s %s", pathText(from), pathText(to)));
    }
    return Error();
}

Result<std::string> readFileLimited(const Path& path, std::uint64_t limit) {
    HANDLE h = CreateFileW(wpath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastSystemError(format("open %s", pathText(path))));
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            Error err = lastSystemError(format("read %s", pathText(path)));
            CloseHandle(h);
            return fail(err);
        }
        if (n == 0) break;
        if (out.size() + n > limit) {
            CloseHandle(h);
            return fail(errorf("read %s: %w: mayor que %d bytes", pathText(path), errInvalid, limit));
        }
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

Result<Path> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail(lastSystemError("GetModuleFileNameW"));
        if (n < buf.size()) {
            buf.resize(n);
            return Path(buf);
        }
        if (buf.size() >= 32768) return fail(systemError("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER));
        buf.resize(buf.size() * 2);
    }
}

std::string getEnv(std::string_view name) {
    auto wname = wide(name);
    if (!wname) return {};
    DWORD n = GetEnvironmentVariableW(wname->c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname->c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

void setEnv(std::string_view name, std::string_view value) {
    auto wname = wide(name);
    auto wvalue = wide(value);
    if (!wname || !wvalue) return;
    SetEnvironmentVariableW(wname->c_str(), value.empty() ? nullptr : wvalue->c_str());
}

std::string pathText(const Path& p) { return narrow(p.wstring()); }

Path pathFromText(std::string_view text) {
    auto w = wide(text);
    return w ? Path(*w) : Path();
}

}  // namespace base
