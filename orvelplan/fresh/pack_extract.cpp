#include "orvelplan/fresh/pack_extract.h"

#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/fresh/gzip_reader.h"
#include "orvelplan/fresh/tar_reader.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/store/file_reader.h"

namespace orvelplan {

using base::Error;

const Error errInvalidPack = Error::make("paquete invalido");

namespace {

// The pack file is read in pieces of 1 MiB.
constexpr std::size_t kPackChunk = 1024 * 1024;

// The pack's entry stream as seen by one write: whether it failed, and how
// much of it was taken, so a refusal can be told apart from a bad disk.
class watchedReader final : public Reader {
public:
    explicit watchedReader(Reader& inner) : inner_(inner) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        auto n = inner_.read(buf);
        ++reads_;
        if (!n) {
            failed_ = n.error();
        } else {
            got_ += static_cast<std::int64_t>(*n);
        }
        return n;
    }
    const Error& failed() const { return failed_; }
    // Read to its end without a failure.
    bool drained(std::int64_t size) const { return reads_ > 0 && !failed_ && got_ == size; }

private:
    Reader& inner_;
    Error failed_;
    std::int64_t got_ = 0;
    std::size_t reads_ = 0;
};

std::string_view folderOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

freshTargets::freshTargets(const Manifest& catalog) {
    for (const File& f : catalog.files) bySha256_[f.sha256].push_back(f);
}

const std::vector<File>* freshTargets::find(std::string_view sha256) const {
    auto it = bySha256_.find(std::string(sha256));
    return it == bySha256_.end() ? nullptr : &it->second;
}

bool freshTargets::addFolder(const std::string& folder) {
    std::lock_guard lock(mu_);
    return folders_.insert(folder).second;
}

bool freshTargets::hasFolder(const std::string& folder) {
    std::lock_guard lock(mu_);
    return folders_.contains(folder);
}

base::Result<bool> freshWritable(Installer& in, const File& entry) {
    if (isLauncherPath(entry.path)) return false;
    auto info = slotStat(in, entry.path);
    if (!info) return base::fail(info.error());
    if (!*info) return true;
    // The player's settings stay; the kit brought them.
    if (base::asciiLower(entry.path) == "orvel.ini") return false;
    if (Error err = slotRemove(in, entry.path)) return base::fail(err);
    return true;
}

Error freshParents(Installer& in, freshTargets& targets, std::string_view key) {
    std::string_view path = key;
    if (path.starts_with("./")) path.remove_prefix(2);
    const std::string_view folder = folderOf(path);
    if (folder.empty()) return Error();
    // Once per folder for the whole installation. Recorded only once it
    // exists: another worker must not write into a folder still being made
    // (two workers making the same folder at once is harmless).
    const std::string name(folder);
    if (targets.hasFolder(name)) return Error();
    if (Error err = slotParents(in, path)) return err;
    (void)targets.addFolder(name);
    return Error();
}

Error extractObject(Installer& in, const base::Context& ctx, Reader& stream, const std::vector<File>& entries,
                    freshTargets& targets, const freshPlacement& place) {
    std::optional<std::string> first;  // the first path written from the stream
    for (const File& entry : entries) {
        auto writable = freshWritable(in, entry);
        if (!writable) return writable.error();
        if (!*writable) continue;
        const std::string key = "./" + entry.path;
        if (Error err = freshParents(in, targets, key)) return err;
        const slotAsset want{entry.sha256, entry.size};
        base::Result<std::string> fp;
        Error fromStream;
        if (!first) {
            watchedReader watched(stream);
            fp = slotWriteAsset(in, ctx, entry.path, watched, want);
            if (!fp) {
                if (watched.failed()) {
                    fromStream = watched.failed();
                } else if (fp.error().is(base::errUpdateRejected) && watched.drained(entry.size)) {
                    // All of the entry arrived and its digest is not its name.
                    fromStream = fp.error();
                }
            }
        } else {
            auto source = slotOpen(in, *first);
            if (!source) return source.error();
            fileReader raw(*source);
            fp = slotWriteAsset(in, ctx, entry.path, raw, want);
            if (Error closed = source->close(); fp && closed) fp = base::fail(closed);
        }
        if (!fp) {
            if (ctx.done()) return ctx.cause();
            Error err = fromStream ? base::join({errInvalidPack, fp.error()}) : fp.error();
            return base::join({err, slotRemove(in, entry.path)});
        }
        if (!first) first = entry.path;
        if (place) place(key, *fp, entry.sha256);
    }
    return Error();
}

Error extractPack(Installer& in, const base::Context& ctx, std::string_view part, freshTargets& targets,
                  const freshPlacement& place) {
    auto file = slotOpen(in, part);
    if (!file) return file.error();
    fileReader raw(*file);
    cancelReader cancel(ctx, raw);
    gzipReader gz(cancel, kPackChunk);
    tarReader tar(gz);
    std::unordered_set<std::string> seen;
    Error result;
    for (;;) {
        auto entry = tar.next();
        if (!entry) {
            result = base::join({errInvalidPack, entry.error()});
            break;
        }
        if (!*entry) break;
        const tarEntry& e = **entry;
        if (!lowerHexDigest(e.name) || e.size < 0 || !seen.insert(e.name).second) {
            result = base::errorf("%w: entrada %q", errInvalidPack, e.name.substr(0, 80));
            break;
        }
        const std::vector<File>* entries = targets.find(e.name);
        if (!entries) continue;
        if (entries->front().size != e.size) {
            result = base::errorf("%w: tamano de %s", errInvalidPack, e.name);
            break;
        }
        if (Error err = extractObject(in, ctx, tar.body(), *entries, targets, place)) {
            result = err;
            break;
        }
    }
    if (ctx.done()) result = ctx.cause();
    return base::join({result, file->close()});
}

}  // namespace orvelplan
