// Windows side of the file-system layer.
//
// Paths beneath the root are resolved one component at a time with
// NtCreateFile relative to the handle of the folder above (ObjectAttributes.
// RootDirectory), never by a full Win32 path: no drive letters, "..", DOS
// device names (CON, NUL) or short-name and trailing-dot rewriting can come
// into play, and nothing is resolved by name twice. Every component is opened
// with FILE_OPEN_REPARSE_POINT, so a junction, mount point or symbolic link is
// opened as itself and refused after checking its attributes by handle. The
// folders on the way stay open, shared for reading and writing but not for
// deleting, until the operation ends, so none of them can be renamed or
// replaced meanwhile. (Sharing writes is required: a rename into a folder opens
// that folder for adding entries.)
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/wide_windows.h"
#include "orvelplan/store/fs.h"

namespace orvelplan {

using base::Error;
using base::Result;

namespace {

// The NT entry points, resolved once from ntdll, which every process has loaded.
struct NtApi {
    using CreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                          ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
    using SetInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    using StatusToDosFn = ULONG(NTAPI*)(NTSTATUS);
    CreateFileFn createFile = nullptr;
    SetInformationFileFn setInformationFile = nullptr;
    StatusToDosFn statusToDos = nullptr;
    bool ok() const { return createFile && setInformationFile && statusToDos; }
};

const NtApi& nt() {
    static const NtApi api = [] {
        NtApi a;
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (!ntdll) return a;
        // Through void(*)() so the compiler accepts the change of signature.
        auto proc = [ntdll](const char* name) { return reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)); };
        a.createFile = reinterpret_cast<NtApi::CreateFileFn>(proc("NtCreateFile"));
        a.setInformationFile = reinterpret_cast<NtApi::SetInformationFileFn>(proc("NtSetInformationFile"));
        a.statusToDos = reinterpret_cast<NtApi::StatusToDosFn>(proc("RtlNtStatusToDosError"));
        return a;
    }();
    return api;
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
    void reset() {
        if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// FileDispositionInfoEx, FileRenameInformationEx and their flags; MinGW's
// headers hide them behind version tests that _WIN32_WINNT never passes.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosix = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;  // Windows 10 1809 and later
constexpr ULONG kRenameReplace = 0x1;
constexpr ULONG kRenameIgnoreReadOnly = 0x40;  // Windows 10 1809 and later

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kShareHold = FILE_SHARE_READ | FILE_SHARE_WRITE;  // folders on the way: no rename, no delete

Error rejected(std::string_view op, std::string_view rel) {
    return Error::wrapping(base::format("%s %s: %s", op, rel, base::errUpdateRejected.text()),
                           std::vector<Error>{base::errUpdateRejected, base::errIsLink});
}

Error failure(std::string_view op, std::string_view rel, DWORD code) {
    return base::systemError(base::format("%s %s", op, rel), static_cast<long>(code));
}

Error invalidOnRoot(std::string_view op, std::string_view rel) {
    return base::errorf("%s %s: la carpeta raiz: %w", op, rel, base::errInvalid);
}

// Opens one name relative to a folder handle (an empty name: the folder
// itself). Returns 0 or the Win32 error.
DWORD ntOpen(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
             ULONG attributes, Handle& out) {
    const NtApi& api = nt();
    if (!api.ok()) return ERROR_CALL_NOT_IMPLEMENTED;
    if (name.size() > 32767) return ERROR_FILENAME_EXCED_RANGE;
    UNICODE_STRING us;
    us.Buffer = const_cast<PWSTR>(name.data());
    us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    NTSTATUS st = api.createFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes, share, disposition,
                                 options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (st < 0) return api.statusToDos(st);
    out = Handle(h);
    return 0;
}

std::int64_t quad(const LARGE_INTEGER& v) {
    return static_cast<std::int64_t>(v.QuadPart);
}

DWORD infoByHandle(HANDLE h, FileInfo& out) {
    BY_HANDLE_FILE_INFORMATION bi;
    if (!GetFileInformationByHandle(h, &bi)) return GetLastError();
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return GetLastError();
    FileInfo info;
    applyWindowsAttributes(info, bi.dwFileAttributes);
    if (GetFileType(h) != FILE_TYPE_DISK) info.kind = FileKind::other;
    info.size = (static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
    info.links = bi.nNumberOfLinks;
    info.volume = bi.dwVolumeSerialNumber;
    info.fileId = (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
    info.modifyTime = quad(basic.LastWriteTime);
    info.changeTime = quad(basic.ChangeTime);
    out = info;
    return 0;
}

// Attributes only, by handle: enough to refuse a reparse point or a non-folder.
DWORD attributesByHandle(HANDLE h, FileInfo& out, DWORD* raw = nullptr) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return GetLastError();
    applyWindowsAttributes(out, tag.FileAttributes);
    if (raw) *raw = tag.FileAttributes;
    return 0;
}

// Sets the attributes a caller may change and leaves the times alone (zero
// times are left unchanged). The handle needs FILE_WRITE_ATTRIBUTES.
DWORD setAttributes(HANDLE h, DWORD attributes) {
    constexpr DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes & settable;
    // Zero would mean "leave the attributes as they are".
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return GetLastError();
    return 0;
}

// What a system gives for an information class or flag it does not know:
// older Windows for the Ex classes and newer flags, Wine 8 for both Ex classes.
bool unsupported(DWORD e) {
    return e == ERROR_INVALID_PARAMETER || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION ||
           e == ERROR_CALL_NOT_IMPLEMENTED;
}

// The components in UTF-16, as NtCreateFile takes them.
struct Parsed {
    std::vector<std::wstring> comps;
};

Result<Parsed> parse(std::string_view rel) {
    auto comps = relativeComponents(rel);
    if (!comps) return base::fail(comps.error());
    Parsed out;
    for (const auto& c : *comps) {
        auto w = base::wide(c);
        if (!w)
            return base::fail(base::errorf("ruta %s: utf-8 invalido: %w", base::quote(rel), base::errUpdateRejected));
        out.comps.push_back(std::move(*w));
    }
    return out;
}

// The folders from the root down to comps[n-1], each checked by handle and
// held open (without delete sharing) for as long as the Chain lives.
class Chain {
public:
    HANDLE folder() const { return folder_; }

    static Result<Chain> walk(const RootedDir& root, const std::vector<std::wstring>& comps, std::size_t n,
                              std::string_view op, std::string_view rel) {
        Chain c;
        if (!root.isOpen()) return base::fail(base::errorf("%s %s: %w", op, rel, base::errInvalid));
        c.folder_ = reinterpret_cast<HANDLE>(root.nativeHandle());
        for (std::size_t i = 0; i < n; ++i) {
            Handle h;
            if (DWORD e = ntOpen(c.folder_, comps[i], FILE_READ_ATTRIBUTES, kShareHold, FILE_OPEN, 0, 0, h)) {
                return base::fail(failure(op, rel, e));
            }
            FileInfo info;
            if (DWORD e = attributesByHandle(h.get(), info)) return base::fail(failure(op, rel, e));
            if (info.isLinkOrReparse()) return base::fail(rejected(op, rel));
            // What Win32 says for a file used as a folder: the path is not found.
            if (!info.isDir()) return base::fail(failure(op, rel, ERROR_PATH_NOT_FOUND));
            c.folder_ = h.get();
            c.held_.push_back(std::move(h));
        }
        return c;
    }

private:
    std::vector<Handle> held_;
    HANDLE folder_ = nullptr;
};

bool missing(DWORD e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// Opens the item at rel (the root itself for "."), refusing a reparse point.
Result<Handle> openItem(const RootedDir& root, std::string_view rel, ACCESS_MASK access, ULONG share, ULONG disposition,
                        ULONG options, ULONG attributes, std::string_view op) {
    auto p = parse(rel);
    if (!p) return base::fail(p.error());
    std::size_t n = p->comps.size();
    auto chain = Chain::walk(root, p->comps, n == 0 ? 0 : n - 1, op, rel);
    if (!chain) return base::fail(chain.error());
    Handle h;
    std::wstring_view last = n == 0 ? std::wstring_view() : std::wstring_view(p->comps.back());
    if (DWORD e = ntOpen(chain->folder(), last, access, share, disposition, options, attributes, h)) {
        return base::fail(failure(op, rel, e));
    }
    FileInfo info;
    if (DWORD e = attributesByHandle(h.get(), info)) return base::fail(failure(op, rel, e));
    if (info.isLinkOrReparse()) return base::fail(rejected(op, rel));
    return h;
}

Result<OpenFile> openFile(const RootedDir& root, std::string_view rel, ACCESS_MASK access, ULONG share,
                          ULONG disposition, ULONG options, ULONG attributes, std::string_view op) {
    auto h = openItem(root, rel, access, share, disposition, options, attributes, op);
    if (!h) return base::fail(h.error());
    return OpenFile::adopt(reinterpret_cast<std::intptr_t>(h->release()), std::string(rel));
}

Error ioError(std::string_view op, const std::string& name) {
    return base::lastSystemError(base::format("%s %s", op, name));
}

}  // namespace

Result<RootedDir> RootedDir::open(const base::Path& folder, Resolver resolver) {
    auto abs = cleanAbsolute(folder);
    if (!abs) return base::fail(abs.error());
    std::string text = base::pathText(*abs);
    // Held without delete sharing: the folder cannot be renamed or removed while open.
    Handle h(CreateFileW(abs->wstring().c_str(),
                         FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE | SYNCHRONIZE, kShareHold, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return base::fail(base::lastSystemError(base::format("open %s", text)));
    FileInfo info;
    if (DWORD e = attributesByHandle(h.get(), info)) return base::fail(failure("open", text, e));
    if (info.isLinkOrReparse()) return base::fail(rejected("open", text));
    if (!info.isDir()) return base::fail(failure("open", text, ERROR_DIRECTORY));
    RootedDir out;
    out.handle_ = reinterpret_cast<std::intptr_t>(h.release());
    out.path_ = std::move(*abs);
    out.resolver_ = resolver;
    return out;
}

void RootedDir::close() {
    if (handle_ != kNone) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = kNone;
    }
}

Result<std::optional<FileInfo>> RootedDir::info(std::string_view rel) const {
    auto p = parse(rel);
    if (!p) return base::fail(p.error());
    if (!isOpen()) return base::fail(base::errorf("stat %s: %w", rel, base::errInvalid));
    FileInfo info;
    if (p->comps.empty()) {
        if (DWORD e = infoByHandle(reinterpret_cast<HANDLE>(handle_), info)) return base::fail(failure("stat", rel, e));
        return std::optional<FileInfo>(info);
    }
    auto chain = Chain::walk(*this, p->comps, p->comps.size() - 1, "stat", rel);
    if (!chain) {
        if (base::is(chain.error(), base::errNotFound)) return std::optional<FileInfo>();
        return base::fail(chain.error());
    }
    Handle h;
    if (DWORD e = ntOpen(chain->folder(), p->comps.back(), FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, 0, h)) {
        if (missing(e)) return std::optional<FileInfo>();
        return base::fail(failure("stat", rel, e));
    }
    if (DWORD e = infoByHandle(h.get(), info)) return base::fail(failure("stat", rel, e));
    return std::optional<FileInfo>(info);
}

Result<OpenFile> RootedDir::openRead(std::string_view rel) const {
    return openFile(*this, rel, FILE_GENERIC_READ, kShareAll, FILE_OPEN, 0, 0, "open");
}

Result<OpenFile> RootedDir::createNew(std::string_view rel, unsigned mode) const {
    ULONG attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    return openFile(*this, rel, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    FILE_CREATE, FILE_NON_DIRECTORY_FILE, attrs, "create");
}

Result<OpenFile> RootedDir::openWrite(std::string_view rel) const {
    return openFile(*this, rel, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    FILE_OPEN, FILE_NON_DIRECTORY_FILE, 0, "open");
}

Result<OpenFile> RootedDir::openShared(std::string_view rel, unsigned mode) const {
    ULONG attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    return openFile(*this, rel, FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, attrs, "open");
}

Error RootedDir::mkdir(std::string_view rel) const {
    auto p = parse(rel);
    if (!p) return p.error();
    if (p->comps.empty()) return invalidOnRoot("mkdir", rel);
    auto chain = Chain::walk(*this, p->comps, p->comps.size() - 1, "mkdir", rel);
    if (!chain) return chain.error();
    Handle h;
    if (DWORD e = ntOpen(chain->folder(), p->comps.back(), FILE_READ_ATTRIBUTES, kShareAll, FILE_CREATE,
                         FILE_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, h)) {
        return failure("mkdir", rel, e);
    }
    // Unlike a move, a creation is not written through: flush the entry it
    // added to the parent, or a power cut can take the folder away with what
    // is later moved into it.
    const auto slash = rel.rfind('/');
    return syncFolder(slash == std::string_view::npos ? std::string_view(".") : rel.substr(0, slash));
}

namespace {
// Marks the open item for deletion: POSIX semantics, as DeleteFileW uses
// where the system has them (the name goes at once even while others hold the
// file, so it can be made again), and with ignoreReadOnly the read-only
// attribute ignored where the system knows how. Returns 0 or the Win32 error.
DWORD markDeleted(HANDLE h, bool ignoreReadOnly) {
    for (DWORD flags : {kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly,
                        kDispositionDelete | kDispositionPosix}) {
        if (!ignoreReadOnly && (flags & kDispositionIgnoreReadOnly)) continue;
        FILE_DISPOSITION_INFO_EX ex{};
        ex.Flags = flags;
        if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &ex, sizeof ex)) return 0;
        DWORD e = GetLastError();
        if (!unsupported(e)) return e;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) return GetLastError();
    return 0;
}

Error removeItem(const RootedDir& root, std::string_view rel, bool folder) {
    const char* op = folder ? "rmdir" : "remove";
    auto p = parse(rel);
    if (!p) return p.error();
    if (p->comps.empty()) return invalidOnRoot(op, rel);
    auto chain = Chain::walk(root, p->comps, p->comps.size() - 1, op, rel);
    if (!chain) return chain.error();
    Handle h;
    // Write-attributes too, so a read-only item can be deleted all the same
    // (a player may mark any file read-only). Where the folder's permissions
    // grant deleting but not that, the item is opened as before.
    bool writeAttributes = true;
    DWORD e = ntOpen(chain->folder(), p->comps.back(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                     kShareAll, FILE_OPEN, 0, 0, h);
    if (e == ERROR_ACCESS_DENIED) {
        writeAttributes = false;
        e = ntOpen(chain->folder(), p->comps.back(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, 0, h);
    }
    if (e) return failure(op, rel, e);
    FileInfo info;
    DWORD attributes = 0;
    if (DWORD e2 = attributesByHandle(h.get(), info, &attributes)) return failure(op, rel, e2);
    if (info.isLinkOrReparse()) return rejected(op, rel);
    // The codes DeleteFileW and RemoveDirectoryW give for the wrong kind.
    if (folder && !info.isDir()) return failure(op, rel, ERROR_DIRECTORY);
    if (!folder && info.isDir()) return failure(op, rel, ERROR_ACCESS_DENIED);
    e = markDeleted(h.get(), writeAttributes);
    if (e == ERROR_ACCESS_DENIED && writeAttributes && (attributes & FILE_ATTRIBUTE_READONLY)) {
        // The system cannot ignore the attribute itself (Wine, Windows before
        // 10 1809): clear it on this very handle and try again. An item that
        // still cannot go keeps the attribute it had.
        if (setAttributes(h.get(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) == 0) {
            e = markDeleted(h.get(), false);
            if (e) (void)setAttributes(h.get(), attributes);
        }
    }
    if (e) return failure(op, rel, e);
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
// Moves from to to beneath the root by handle, relative to the folder held
// open above to; replace says whether an item at to is replaced (never a
// reparse point) or the move fails with ERROR_ALREADY_EXISTS.
Error moveItem(const RootedDir& root, std::string_view from, std::string_view to, bool replace) {
    const char* op = replace ? "rename" : "move";
    std::string what = base::format("%s %s", from, to);
    auto src = parse(from);
    if (!src) return src.error();
    auto dst = parse(to);
    if (!dst) return dst.error();
    if (src->comps.empty() || dst->comps.empty()) return invalidOnRoot(op, what);
    auto srcChain = Chain::walk(root, src->comps, src->comps.size() - 1, op, what);
    if (!srcChain) return srcChain.error();
    Handle h;
    // FILE_WRITE_THROUGH on the moved item is what MOVEFILE_WRITE_THROUGH does.
    if (DWORD e = ntOpen(srcChain->folder(), src->comps.back(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                         FILE_WRITE_THROUGH, 0, h)) {
        return failure(op, what, e);
    }
    FileInfo info;
    if (DWORD e = attributesByHandle(h.get(), info)) return failure(op, what, e);
    if (info.isLinkOrReparse()) return rejected(op, what);
    auto dstChain = Chain::walk(root, dst->comps, dst->comps.size() - 1, op, what);
    if (!dstChain) return dstChain.error();
    // A read-only file at to: Windows refuses to replace it unless told to.
    bool targetReadOnly = false;
    DWORD targetAttributes = 0;
    if (replace) {
        Handle target;
        DWORD e =
            ntOpen(dstChain->folder(), dst->comps.back(), FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, 0, target);
        if (e == 0) {
            FileInfo t;
            if (DWORD e2 = attributesByHandle(target.get(), t, &targetAttributes)) return failure(op, what, e2);
            if (t.isLinkOrReparse()) return rejected(op, what);
            targetReadOnly = !t.isDir() && (targetAttributes & FILE_ATTRIBUTE_READONLY);
        } else if (!missing(e)) {
            return failure(op, what, e);
        }
    }
    const std::wstring& name = dst->comps.back();
    // Never shorter than the structure itself: the system refuses that as an
    // invalid parameter, which a one-letter name would otherwise give.
    std::size_t size = std::max(offsetof(FILE_RENAME_INFORMATION, FileName) + name.size() * sizeof(wchar_t),
                                sizeof(FILE_RENAME_INFORMATION));
    std::vector<std::byte> buf(size + sizeof(wchar_t));
    auto* ri = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
    ri->RootDirectory = dstChain->folder();
    ri->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), ri->FileName);
    auto renameAs = [&](FILE_INFORMATION_CLASS cls) -> DWORD {
        IO_STATUS_BLOCK io{};
        NTSTATUS st = nt().setInformationFile(h.get(), &io, ri, static_cast<ULONG>(size), cls);
        return st < 0 ? nt().statusToDos(st) : 0;
    };
    if (targetReadOnly) {
        // The Ex class's flags share the first field with ReplaceIfExists.
        const ULONG flags = kRenameReplace | kRenameIgnoreReadOnly;
        std::memcpy(buf.data(), &flags, sizeof flags);
        DWORD e = renameAs(kFileRenameInformationEx);
        if (e == 0) return Error();
        if (!unsupported(e)) return failure(op, what, e);
        std::fill_n(buf.data(), sizeof flags, std::byte{0});
    }
    ri->ReplaceIfExists = replace ? TRUE : FALSE;
    if (!targetReadOnly) {
        if (DWORD e = renameAs(FileRenameInformation)) return failure(op, what, e);
        return Error();
    }
    // The system cannot ignore the attribute itself (Wine, Windows before 10
    // 1809): clear it on the target, by a handle checked like the first, and
    // close that handle, as a file with open handles cannot be replaced. A
    // target still in place after a failure gets its attribute back.
    bool reparse = false;
    auto setTarget = [&](DWORD attributes) -> DWORD {
        Handle target;
        if (DWORD e = ntOpen(dstChain->folder(), name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                             FILE_OPEN, FILE_NON_DIRECTORY_FILE, 0, target)) {
            return e;
        }
        FileInfo t;
        if (DWORD e = attributesByHandle(target.get(), t)) return e;
        reparse = t.isLinkOrReparse();
        if (reparse) return ERROR_ACCESS_DENIED;
        return setAttributes(target.get(), attributes);
    };
    const bool cleared = setTarget(targetAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) == 0;
    if (reparse) return rejected(op, what);
    DWORD e = renameAs(FileRenameInformation);
    if (e && cleared) (void)setTarget(targetAttributes);
    if (e) return failure(op, what, e);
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
    // FlushFileBuffers wants write access; a folder's is the right to add
    // entries. It writes the folder's entries and flushes the disk's cache.
    auto h = openItem(*this, rel, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                      FILE_DIRECTORY_FILE, 0, "fsync");
    if (!h) return h.error();
    if (!FlushFileBuffers(h->get())) return failure("fsync", rel, GetLastError());
    return Error();
}

Result<std::vector<DirEntry>> RootedDir::list(std::string_view rel) const {
    auto h = openItem(*this, rel, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE,
                      0, "list");
    if (!h) return base::fail(h.error());
    FileInfo self;
    if (DWORD e = infoByHandle(h->get(), self)) return base::fail(failure("list", rel, e));
    std::vector<DirEntry> out;
    // DWORD-aligned, as the entries' fields require.
    std::vector<DWORD> buf(65536 / sizeof(DWORD));
    const auto* bytes = reinterpret_cast<const std::byte*>(buf.data());
    const std::size_t total = buf.size() * sizeof(DWORD);
    const std::size_t header = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
    for (;;) {
        if (!GetFileInformationByHandleEx(h->get(), FileIdBothDirectoryInfo, buf.data(), static_cast<DWORD>(total))) {
            DWORD e = GetLastError();
            if (e == ERROR_NO_MORE_FILES) break;
            return base::fail(failure("list", rel, e));
        }
        std::size_t off = 0;
        for (;;) {
            if (off + header > total) return base::fail(failure("list", rel, ERROR_INVALID_DATA));
            const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + off);
            if (e->FileNameLength % 2 != 0 || off + header + e->FileNameLength > total) {
                return base::fail(failure("list", rel, ERROR_INVALID_DATA));
            }
            std::wstring_view wname(e->FileName, e->FileNameLength / 2);
            if (wname != L"." && wname != L"..") {
                DirEntry entry;
                entry.name = base::narrow(wname);
                applyWindowsAttributes(entry.info, e->FileAttributes);
                entry.info.size = static_cast<std::uint64_t>(e->EndOfFile.QuadPart);
                entry.info.volume = self.volume;
                entry.info.fileId = static_cast<std::uint64_t>(e->FileId.QuadPart);
                entry.info.modifyTime = quad(e->LastWriteTime);
                entry.info.changeTime = quad(e->ChangeTime);
                out.push_back(std::move(entry));
            }
            if (e->NextEntryOffset == 0) break;
            if (e->NextEntryOffset < header + e->FileNameLength)
                return base::fail(failure("list", rel, ERROR_INVALID_DATA));
            off += e->NextEntryOffset;
        }
    }
    return out;
}

Result<OpenFile> RootedDir::openDirectory(std::string_view rel) const {
    return openFile(*this, rel, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE,
                    0, "list");
}

Result<std::size_t> OpenFile::read(std::span<char> buf) {
    if (!isOpen()) return base::fail(base::errorf("read %s: %w", name_, base::errInvalid));
    DWORD want = buf.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(buf.size());
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf.data(), want, &got, nullptr)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return base::fail(ioError("read", name_));
    }
    return static_cast<std::size_t>(got);
}

Error OpenFile::writeAll(std::string_view bytes) {
    if (!isOpen()) return base::errorf("write %s: %w", name_, base::errInvalid);
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD done = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &done, nullptr)) {
            return ioError("write", name_);
        }
        if (done == 0) return base::systemError(base::format("write %s", name_), ERROR_WRITE_FAULT);
        bytes.remove_prefix(done);
    }
    return Error();
}

Error OpenFile::flush() {
    if (!isOpen()) return base::errorf("flush %s: %w", name_, base::errInvalid);
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return ioError("FlushFileBuffers", name_);
    return Error();
}

Result<FileInfo> OpenFile::info() const {
    if (!isOpen()) return base::fail(base::errorf("stat %s: %w", name_, base::errInvalid));
    FileInfo info;
    if (DWORD e = infoByHandle(reinterpret_cast<HANDLE>(handle_), info)) return base::fail(failure("stat", name_, e));
    return info;
}

Error OpenFile::close() {
    if (!isOpen()) return Error();
    HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, kNone));
    if (!CloseHandle(h)) return ioError("close", name_);
    return Error();
}

Error OpenFile::writeAt(std::uint64_t offset, std::string_view bytes) {
    if (!isOpen()) return base::errorf("write %s: %w", name_, base::errInvalid);
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &done, &at)) {
            return ioError("write", name_);
        }
        if (done == 0) return base::systemError(base::format("write %s", name_), ERROR_WRITE_FAULT);
        bytes.remove_prefix(done);
        offset += done;
    }
    return Error();
}

Result<std::size_t> OpenFile::readAt(std::uint64_t offset, std::span<char> buf) {
    if (!isOpen()) return base::fail(base::errorf("read %s: %w", name_, base::errInvalid));
    DWORD want = buf.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(buf.size());
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf.data(), want, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return base::fail(ioError("read", name_));
    }
    return static_cast<std::size_t>(got);
}

Result<OpenFile> leaseFile(const OpenFile& file) {
    if (!file.isOpen()) return base::fail(base::errorf("lease %s: %w", file.name(), base::errInvalid));
    HANDLE h =
        ReOpenFile(reinterpret_cast<HANDLE>(file.nativeHandle()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
    if (h == INVALID_HANDLE_VALUE) return base::fail(ioError("lease", file.name()));
    return OpenFile::adopt(reinterpret_cast<std::intptr_t>(h), file.name());
}

Result<FileInfo> pathInfo(const base::Path& path) {
    std::string text = base::pathText(path);
    Handle h(CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return base::fail(base::lastSystemError(base::format("stat %s", text)));
    FileInfo info;
    if (DWORD e = infoByHandle(h.get(), info)) return base::fail(failure("stat", text, e));
    return info;
}

Result<std::uint64_t> availableBytes(const base::Path& folder) {
    ULARGE_INTEGER avail;
    if (!GetDiskFreeSpaceExW(folder.wstring().c_str(), &avail, nullptr, nullptr)) {
        return base::fail(base::lastSystemError(base::format("GetDiskFreeSpaceExW %s", base::pathText(folder))));
    }
    return static_cast<std::uint64_t>(avail.QuadPart);
}

}  // namespace orvelplan
