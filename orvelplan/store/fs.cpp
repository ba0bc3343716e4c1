#include "orvelplan/store/fs.h"

#include <system_error>

#include "base/durable_file.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

using base::Error;
using base::Result;

void applyWindowsAttributes(FileInfo& info, std::uint32_t attributes) {
    constexpr std::uint32_t kDirectory = 0x10, kDevice = 0x40, kReparsePoint = 0x400;
    if (attributes & kDirectory) {
        info.kind = FileKind::directory;
    } else if (attributes & kDevice) {
        info.kind = FileKind::other;
    } else {
        info.kind = FileKind::regular;
    }
    info.reparse = (attributes & kReparsePoint) != 0;
}

Error checkSingleLink(const FileInfo& info, std::string_view name) {
    if (info.isLinkOrReparse())
        return base::errorf("%s: enlace o punto de reanalisis: %w", name, base::errUpdateRejected);
    if (info.isDir()) return base::errorf("%s: es una carpeta: %w", name, base::errUpdateRejected);
    if (info.links != 1) return base::errorf("%s: %d nombres: %w", name, info.links, base::errUpdateRejected);
    return Error();
}

Error checkPlainFolder(const FileInfo& info, std::string_view name) {
    if (info.isLinkOrReparse())
        return base::errorf("%s: enlace o punto de reanalisis: %w", name, base::errUpdateRejected);
    if (!info.isDir()) return base::errorf("%s: no es una carpeta: %w", name, base::errUpdateRejected);
    return Error();
}

Result<std::vector<std::string>> relativeComponents(std::string_view rel) {
    auto refuse = [&](std::string_view why) {
        return base::fail(base::errorf("ruta %s: %s: %w", base::quote(rel), why, base::errUpdateRejected));
    };
    if (rel.empty()) return refuse("vacia");
    if (rel.front() == '/') return refuse("absoluta");
    // "\" and ":" are separators, drives and streams on Windows; refused on
    // every platform so a path means the same everywhere.
    if (rel.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return refuse("caracter no permitido");
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = rel.find('/', start);
        std::string_view part =
            rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty()) return refuse("componente vacio");
        if (part == "..") return refuse("sale de la carpeta");
        if (part != ".") out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

base::Path cleanPath(const base::Path& path) {
    return base::cleanPath(path);
}

Result<base::Path> cleanAbsolute(const base::Path& folder) {
    if (folder.empty()) return base::fail(base::errorf("carpeta vacia: %w", base::errInvalid));
    std::error_code ec;
    base::Path abs = std::filesystem::absolute(folder, ec);
    if (ec) return base::fail(base::errorf("ruta %s: %s: %w", base::pathText(folder), ec.message(), base::errInvalid));
    return cleanPath(abs);
}

OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(other.handle_), name_(std::move(other.name_)) {
    other.handle_ = kNone;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        name_ = std::move(other.name_);
        other.handle_ = kNone;
    }
    return *this;
}

OpenFile::~OpenFile() {
    release();
}

void OpenFile::release() {
    if (handle_ != kNone) {
        Error ignored = close();  // nothing left to report to
        (void)ignored;
    }
}

Result<std::string> OpenFile::readUpTo(std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        std::size_t want = std::min(sizeof buf, limit - out.size());
        auto n = read(std::span<char>(buf, want));
        if (!n) return base::fail(n.error());
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

Result<std::uint64_t> OpenFile::size() const {
    auto i = info();
    if (!i) return base::fail(i.error());
    return i->size;
}

RootedDir::RootedDir(RootedDir&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)), resolver_(other.resolver_) {
    other.handle_ = kNone;
}

RootedDir& RootedDir::operator=(RootedDir&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        resolver_ = other.resolver_;
        other.handle_ = kNone;
    }
    return *this;
}

RootedDir::~RootedDir() {
    close();
}

Error RootedDir::mkdirAll(std::string_view rel) const {
    auto comps = relativeComponents(rel);
    if (!comps) return comps.error();
    std::string prefix;
    for (const auto& c : *comps) {
        if (!prefix.empty()) prefix += '/';
        prefix += c;
        auto info = this->info(prefix);
        if (!info) return info.error();
        if (!*info) {
            Error err = mkdir(prefix);
            if (!err) continue;
            if (!base::is(err, base::errExists)) return err;
            // Made by somebody else meanwhile: look at what is there now.
            info = this->info(prefix);
            if (!info) return info.error();
            if (!*info) return err;
        }
        if (auto err = checkPlainFolder(**info, prefix)) return err;
    }
    return Error();
}

Result<std::optional<FileInfo>> checkedStatWith(std::string_view rel, DirCache* cache, const InfoSource& source) {
    // Refuse an escape before looking at anything: "a/../../x" must not be
    // answered "absent" because "a" happens to be missing.
    if (auto comps = relativeComponents(rel); !comps) return base::fail(comps.error());
    std::size_t end = 0;
    for (;;) {
        std::size_t slash = rel.find('/', end);
        bool last = slash == std::string_view::npos;
        std::string_view prefix = last ? rel : rel.substr(0, slash);
        if (last || !cache || !cache->contains(std::string(prefix))) {
            auto info = source(prefix);
            if (!info) return base::fail(info.error());
            if (!*info) return std::optional<FileInfo>();
            if ((*info)->isLinkOrReparse()) {
                return base::fail(
                    base::errorf("%s: enlace o punto de reanalisis: %w", prefix, base::errUpdateRejected));
            }
            if ((*info)->isDir() && cache) cache->insert(std::string(prefix));
            if (last) return info;
        }
        end = slash + 1;
    }
}

Result<std::optional<FileInfo>> checkedStat(const RootedDir& root, std::string_view rel, DirCache* cache) {
    return checkedStatWith(rel, cache, [&root](std::string_view prefix) { return root.info(prefix); });
}

Error checkFolderChainWith(const base::Path& absoluteFolder, const PathInfoSource& source) {
    base::Path p = absoluteFolder;
    for (;;) {
        auto info = source(p);
        if (!info) return info.error();
        if (auto err = checkPlainFolder(*info, base::pathText(p))) return err;
        base::Path parent = p.parent_path();
        if (parent.empty() || parent == p) return Error();
        p = std::move(parent);
    }
}

Error checkFolderChain(const base::Path& folder) {
    auto abs = cleanAbsolute(folder);
    if (!abs) return abs.error();
    return checkFolderChainWith(*abs, [](const base::Path& p) { return pathInfo(p); });
}

Error singleLink(const OpenFile& file) {
    auto info = file.info();
    if (!info) return info.error();
    return checkSingleLink(*info, file.name());
}

bool isSharing(const Error& err) {
    return base::is(err, base::errSharing);
}

Error retrySharing(const base::Context& ctx, const std::function<Error()>& op, SharingRetry timing) {
    const base::MonoTime deadline =
        ctx.clock().monoNow() + std::chrono::duration_cast<base::MonoTime::duration>(timing.limit);
    for (;;) {
        Error err = op();
        if (!isSharing(err) || ctx.clock().monoNow() > deadline) return err;
        if (ctx.waitFor(timing.interval)) return ctx.cause();
    }
}

Error writeFileDurably(const base::Context& ctx, const RootedDir& root, std::string_view rel, std::string_view bytes) {
    auto target = checkedStat(root, rel, nullptr);
    if (!target) return target.error();
    if (*target && (!(*target)->isRegular() || checkSingleLink(**target, rel))) return base::errUpdateRejected;

    const std::string tmp = store::temporary(rel);
    if (Error err = root.removeFile(tmp); err && !err.is(base::errNotFound)) return err;
    auto file = root.createNew(tmp, 0600);
    if (!file) return file.error();
    if (Error err = singleLink(*file)) return err;
    if (Error err = base::writeFlushClose(*file, bytes)) return err;
    return retrySharing(ctx, [&] { return root.rename(tmp, rel); });
}

Error DurableReplace(const base::Path& src, const base::Path& dst) {
    return base::replaceDurably(src, dst);
}

}  // namespace orvelplan
