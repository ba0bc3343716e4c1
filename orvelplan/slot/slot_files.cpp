#include "orvelplan/slot/slot_files.h"
#include "orvelplan/store/file_reader.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/measure/fingerprint.h"
#include "orvelplan/net/part_download.h"
#include "orvelplan/net/transport.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

using base::Error;
using base::errUpdateRejected;

const Error errRetryable = Error::make("descarga reintentable");

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;


// The folder part of a relative path; empty for an item directly in the root.
std::string_view folderOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Writes the bytes of one asset into a file and hashes them in the same pass,
// refusing the first byte beyond the expected size.
class assetWriter {
public:
    explicit assetWriter(const slotAsset& want) : want_(want) {}

    Error feed(OpenFile& file, std::span<const std::uint8_t> chunk) {
        if (chunk.size() > static_cast<std::uint64_t>(want_.size) - got_) return errUpdateRejected;
        if (Error err = file.writeAll(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()))) {
            return err;
        }
        hasher_.update(chunk);
        got_ += chunk.size();
        return Error();
    }
    // Fewer bytes than expected or another digest is refused.
    Error finish() {
        if (got_ != static_cast<std::uint64_t>(want_.size)) return errUpdateRejected;
        if (base::hexEncode(hasher_.finish()) != want_.sha256) return errUpdateRejected;
        return Error();
    }

private:
    slotAsset want_;
    Sha256 hasher_;
    std::uint64_t got_ = 0;
};

// The first half of slotWriteSynced: the new file, exclusively and with a single link.
base::Result<OpenFile> createSynced(Installer& in, std::string_view path) {
    auto file = in.Root.createNew(path, 0600);
    if (!file) return base::fail(spaceShort(file.error()));
    if (Error err = singleLink(*file)) return base::fail(base::join({err, file->close()}));
    return file;
}

// The second half: flush unless the step failed, close, and report all of it.
Error finishSynced(OpenFile& file, Error stepErr) {
    Error flushed = stepErr ? Error() : file.flush();
    Error closed = file.close();
    return spaceShort(base::join({stepErr, flushed, closed}));
}

// The fingerprint of a file just written, through a fresh handle.
base::Result<std::string> writtenFingerprint(Installer& in, std::string_view path) {
    auto file = slotOpen(in, path);
    if (!file) return base::fail(file.error());
    std::string fp = fileFingerprint(*file);
    if (Error err = file->close()) return base::fail(err);
    return fp;
}

bool validSize(std::int64_t size) { return size >= 0 && size <= kSlotAssetMax; }

}  // namespace

bool validAsset(const std::optional<slotAsset>& asset) {
    return !asset || (validSize(asset->size) && lowerHexDigest(asset->sha256));
}

Error retryable(const Error& err) {
    if (!err) return err;
    return Error::wrapping(err.text(), std::vector<Error>{err, errRetryable});
}

std::chrono::nanoseconds backoffDelay(const Installer& in, int attempt) {
    if (in.Options.retryDelay) return in.Options.retryDelay(attempt);
    return std::chrono::seconds(1) * (std::int64_t{1} << std::clamp(attempt, 0, 5));
}

Error backoff(const Installer& in, const base::Context& ctx, int attempt) {
    const auto delay = backoffDelay(in, attempt);
    if (delay < std::chrono::nanoseconds(1)) return ctx.cause();
    if (ctx.waitFor(delay)) return ctx.cause();
    return Error();
}

base::Result<std::size_t> stageReader::read(std::span<std::uint8_t> buf) {
    auto n = r_->read(buf);
    if (n && *n > 0) note(*n);
    return n;
}

void stageReader::resumeAt(std::int64_t n) {
    read_ = n;
    if (report_ && n > 0) report_(read_);
}

void stageReader::note(std::size_t n) {
    if (n == 0) return;
    if (pulse_) pulse_();
    read_ += static_cast<std::int64_t>(n);
    if (report_) report_(read_);
}

Error slotParents(Installer& in, std::string_view path) {
    const std::string_view folder = folderOf(path);
    if (folder.empty()) return Error();
    auto info = in.checkedStat(folder);
    if (!info) return info.error();
    if (!*info) return spaceShort(in.Root.mkdirAll(folder));
    return checkPlainFolder(**info, folder);
}

base::Result<std::optional<FileInfo>> slotStat(Installer& in, std::string_view path, DirCache* folders) {
    auto info = in.checkedStat(path, folders);
    if (!info || !*info) return info;
    if (!(*info)->isRegular() || (*info)->isLinkOrReparse()) return base::fail(errUpdateRejected);
    return info;
}

base::Result<OpenFile> slotOpen(Installer& in, std::string_view path, DirCache* folders, bool lease) {
    auto info = slotStat(in, path, folders);
    if (!info) return base::fail(info.error());
    if (!*info) return base::fail(base::errorf("abrir %s: %w", path, base::errNotFound));
    auto file = in.Root.openRead(path);
    if (!file) return file;
    if (lease) {
        auto leased = leaseFile(*file);
        if (!leased) return base::fail(base::join({leased.error(), file->close()}));
        if (Error err = file->close()) return base::fail(err);
        file = std::move(leased);
    }
    // What was opened, whatever the name pointed at a moment ago.
    if (Error err = singleLink(*file)) return base::fail(base::join({err, file->close()}));
    return file;
}

Error slotRemove(Installer& in, std::string_view path) {
    auto file = slotOpen(in, path);
    if (!file) return file.error().is(base::errNotFound) ? Error() : file.error();
    if (Error err = file->close()) return err;
    Error err = retrySharing(in.ctx(), [&] { return in.Root.removeFile(path); });
    return err.is(base::errNotFound) ? Error() : err;
}

Error slotRemoveTreeWith(Installer& in, std::string_view path, const slotFileRemover& remover) {
    const base::Context ctx = in.ctx();
    if (ctx.done()) return ctx.cause();
    auto info = in.checkedStat(path);
    if (!info) return info.error();
    if (!*info) return Error();
    if (!(*info)->isDir()) return remover(path);
    auto entries = in.Root.list(path);
    if (!entries) return entries.error();
    for (const DirEntry& e : *entries) {
        if (Error err = slotRemoveTreeWith(in, std::string(path) + "/" + e.name, remover)) return err;
    }
    Error err = retrySharing(ctx, [&] { return in.Root.removeDir(path); });
    return err.is(base::errNotFound) ? Error() : err;
}

Error slotWrite(Installer& in, std::string_view path, std::string_view bytes) {
    auto existing = slotOpen(in, path);
    if (existing) {
        if (Error err = existing->close()) return err;
    } else if (!existing.error().is(base::errNotFound)) {
        return existing.error();
    }
    const std::string tmp = store::temporary(path);
    if (Error err = slotRemove(in, tmp)) return err;
    if (Error err = slotWriteSynced(in, tmp, [&](OpenFile& f) { return f.writeAll(bytes); })) return err;
    return retrySharing(in.ctx(), [&] { return in.Root.rename(tmp, path); });
}

Error slotWriteSynced(Installer& in, std::string_view path, const slotWriteStep& step) {
    auto file = createSynced(in, path);
    if (!file) return file.error();
    return finishSynced(*file, step(*file));
}

base::Result<std::string> slotWriteAsset(Installer& in, const base::Context& ctx, std::string_view path, Reader& src,
                                         const slotAsset& want) {
    if (!validSize(want.size)) return base::fail(errUpdateRejected);
    Error written = slotWriteSynced(in, path, [&](OpenFile& file) -> Error {
        cancelReader reader(ctx, src);
        assetWriter writer(want);
        // size + 1 at most: one byte too many is enough to refuse the source.
        const std::uint64_t limit = static_cast<std::uint64_t>(want.size) + 1;
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kCopyChunk)));
        std::uint64_t got = 0;
        while (got < limit) {
            const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - got));
            auto n = reader.read(std::span(buf.data(), ask));
            if (!n) return n.error();
            if (*n == 0) break;
            const std::size_t take = std::min(*n, ask);
            if (Error err = writer.feed(file, std::span<const std::uint8_t>(buf.data(), take))) return err;
            got += take;
        }
        return writer.finish();
    });
    if (written) return base::fail(written);
    return writtenFingerprint(in, path);
}

base::Result<slotAsset> slotHash(Installer& in, OpenFile& file) {
    auto info = file.info();
    if (!info) return base::fail(base::join({errUpdateRejected, info.error()}));
    if (info->size > static_cast<std::uint64_t>(kSlotAssetMax)) return base::fail(errUpdateRejected);
    fileReader raw(file);
    cancelReader reader(in.ctx(), raw);
    streamHash h = hashStream(reader, info->size + 1);
    in.Counters.HashBytes += static_cast<std::int64_t>(h.bytes);
    if (h.err) return base::fail(base::join({errUpdateRejected, h.err}));
    if (h.bytes != info->size) return base::fail(errUpdateRejected);
    return slotAsset{h.sha256, static_cast<std::int64_t>(h.bytes)};
}

Error slotExpected(Installer& in, OpenFile& file, const std::optional<slotAsset>& want,
                   std::string_view knownFingerprint) {
    if (!want) return errUpdateRejected;
    if (!knownFingerprint.empty() && fileFingerprint(file) == knownFingerprint) {
        ++in.Counters.CacheHits;
        return Error();
    }
    auto got = slotHash(in, file);
    if (!got) return got.error();
    if (*got != *want) return errUpdateRejected;
    return Error();
}

base::Result<slotMeasurement> slotMeasure(Installer& in, std::string_view path, const std::optional<slotAsset>& want,
                                          DirCache* folders, measurementCache* cache) {
    auto file = slotOpen(in, path, folders);
    if (!file) {
        if (file.error().is(base::errNotFound)) return slotMeasurement{};
        return base::fail(file.error());
    }
    slotMeasurement out;
    out.fingerprint = fileFingerprint(*file);
    const std::string key(path);
    if (want && !in.Options.FullVerification && cache) {
        const measurement* known = cache->find(key);
        if (known && !known->trusted && !out.fingerprint.empty() && known->fingerprint == out.fingerprint &&
            known->sha256 == want->sha256) {
            ++in.Counters.CacheHits;
            out.content = *want;
            return out;
        }
    }
    auto got = slotHash(in, *file);
    if (!got) return base::fail(got.error());
    // Changed while it was read: what was hashed may not be what is there.
    if (fileFingerprint(*file) != out.fingerprint) return base::fail(errUpdateRejected);
    out.content = *got;
    if (cache && !out.fingerprint.empty()) cache->store(key, measurement{out.fingerprint, got->sha256, false});
    return out;
}

base::Result<std::string> slotRename(Installer& in, const OpenFile& file, std::string_view from, std::string_view to) {
    if (const std::string_view folder = folderOf(to); !folder.empty()) {
        auto info = in.checkedStat(folder);
        if (!info) return base::fail(info.error());
    }
    if (Error err = retrySharing(in.ctx(), [&] { return in.Root.rename(from, to); })) return base::fail(err);
    if (Error err = singleLink(file)) return base::fail(err);
    return fileFingerprint(file);
}

namespace {

// Receives one download into the stage file, continuing what an earlier
// attempt left there. The digest covers the whole file: the bytes kept from
// before are read back once when the part is opened, the new ones are hashed
// as they arrive, so nothing counts until all of it has been checked.
class stageSink final : public partSink {
public:
    stageSink(Installer& in, const base::Context& ctx, std::string_view path, const stageEntry& entry,
              std::int64_t have, const stagePulse& pulse, const stageReport& report)
        : partSink(in, path, entry.size, have), ctx_(ctx), entry_(entry), progress_(nullptr, pulse, report) {}

    // The whole file is in: another digest is refused (and worth another attempt).
    Error verify() { return base::hexEncode(hasher_.finish()) == entry_.sha256 ? Error() : errUpdateRejected; }

protected:
    Error refused(const Response& resp) override {
        if (retryableStatus(resp.status)) return retryable(base::errorf("objeto http %d", resp.status));
        if (resp.status == 206 && have_ > 0) return restartFromEmpty();
        return errUpdateRejected;
    }

    Error accepted(const Response& resp, partAnswer answer) override {
        // Bodies are staged byte for byte as published; a coded one would not hash.
        if (const std::string* enc = resp.header("Content-Encoding"); enc && !base::trimSpace(*enc).empty()) {
            return errUpdateRejected;
        }
        if (const std::string* len = resp.header("Content-Length")) {
            const std::int64_t want = answer == partAnswer::resumes ? size_ - have_ : size_;
            auto n = base::parseInt64(base::trimSpace(*len));
            if (n && *n > 0 && *n != want) return answer == partAnswer::resumes ? restartFromEmpty() : errUpdateRejected;
        }
        return Error();
    }

    Error ready(std::int64_t have) override {
        hasher_ = Sha256();
        progress_.resumeAt(have);
        if (have == 0) return Error();
        auto kept = slotOpen(in_, part_);
        if (!kept) return kept.error();
        fileReader raw(*kept);
        cancelReader reader(ctx_, raw);
        streamHash fed = hashInto(hasher_, reader, static_cast<std::uint64_t>(have));
        Error err = fed.err;
        if (!err && fed.bytes != static_cast<std::uint64_t>(have)) err = errUpdateRejected;  // shorter than a moment ago
        return base::join({err, kept->close()});
    }

    Error arrived(std::span<const std::uint8_t> bytes) override {
        if (ctx_.done()) return ctx_.cause();
        progress_.note(bytes.size());
        hasher_.update(bytes);
        return Error();
    }

    Error overlong() override { return retryable(errUpdateRejected); }
    Error truncated() override { return retryable(errUpdateRejected); }

private:
    // An answer that is not the rest of this file: what the part holds cannot
    // be continued, so the next attempt asks for the whole file.
    Error restartFromEmpty() { return retryable(base::join({errUpdateRejected, slotRemove(in_, part_)})); }

    base::Context ctx_;
    const stageEntry& entry_;
    stageReader progress_;
    Sha256 hasher_;
};

// A stage file already as long as the entry, left by an earlier attempt: it
// counts only with the right digest, otherwise it goes.
base::Result<std::optional<std::string>> stagedWhole(Installer& in, std::string_view path, const stageEntry& entry) {
    auto file = slotOpen(in, path);
    if (!file) return base::fail(file.error());
    auto got = slotHash(in, *file);
    Error closed = file->close();
    if (got && *got == slotAsset{entry.sha256, entry.size} && !closed) {
        auto fp = writtenFingerprint(in, path);
        if (!fp) return base::fail(fp.error());
        return std::optional<std::string>(std::move(*fp));
    }
    if (Error err = slotRemove(in, path)) return base::fail(err);
    return std::optional<std::string>();
}

}  // namespace

base::Result<std::string> slotStageObject(Installer& in, const base::Context& ctx, std::string_view stagePath,
                                          const stagePulse& pulse, const stageReport& report,
                                          const stageEntry& entry) {
    if (!validSize(entry.size)) return base::fail(errUpdateRejected);
    auto have = partHave(in, stagePath, entry.size);
    if (!have) return base::fail(have.error());
    if (*have == entry.size) {
        auto whole = stagedWhole(in, stagePath, entry);
        if (!whole) return base::fail(whole.error());
        if (*whole) {
            if (report) report(entry.size);
            return std::move(**whole);
        }
        *have = 0;
    }
    stageSink sink(in, ctx, stagePath, entry, *have, pulse, report);
    auto resp = in.Options.HTTP->Do(partRequest(entry.url, *have, ctx), sink);
    if (Error err = partOutcome(resp, sink, ctx, errUpdateRejected)) return base::fail(err);
    if (Error err = sink.verify()) return base::fail(retryable(err));
    auto fp = writtenFingerprint(in, stagePath);
    if (!fp) return base::fail(retryable(fp.error()));
    return fp;
}

base::Result<std::string> slotStageFile(Installer& in, const base::Context& ctx, std::string_view stagePath,
                                        const std::optional<std::string>& rollbackSource, const stagePulse& pulse,
                                        const stageReport& report, const stageEntry& entry) {
    const slotAsset want{entry.sha256, entry.size};
    if (rollbackSource) {
        // A rollback restores what was there before; it never downloads.
        const std::string backup = store::backupFile(*rollbackSource, entry.path);
        auto source = slotOpen(in, backup);
        if (!source) return base::fail(source.error());
        fileReader raw(*source);
        stageReader reader(&raw, pulse, report);
        auto fp = slotWriteAsset(in, ctx, stagePath, reader, want);
        Error closed = source->close();
        if (!fp) return base::fail(base::join({fp.error(), closed}));
        if (closed) return base::fail(closed);
        return fp;
    }
    for (int attempt = 0;; ++attempt) {
        auto fp = slotStageObject(in, ctx, stagePath, pulse, report, entry);
        if (fp) return fp;
        if (ctx.done()) return base::fail(ctx.cause());
        if (!isRetryable(fp.error()) || attempt == kStageAttempts - 1) return fp;
        // A part cut short stays and the next attempt asks only for the rest;
        // one that reached the whole size and still failed was refused for its
        // content (too long, another digest) and is fetched again from empty.
        auto have = partHave(in, stagePath, entry.size);
        if (!have) return base::fail(base::join({fp.error(), have.error()}));
        if (*have == entry.size) {
            if (Error err = slotRemove(in, stagePath)) return base::fail(base::join({fp.error(), err}));
        }
        if (Error err = backoff(in, ctx, attempt)) return base::fail(err);
    }
}

}  // namespace orvelplan
