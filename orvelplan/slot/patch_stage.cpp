#include "orvelplan/slot/patch_stage.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/measure/fingerprint.h"
#include "orvelplan/net/range_fetch.h"
#include "orvelplan/store/file_reader.h"

namespace orvelplan {

using base::errUpdateRejected;
using base::Error;

std::optional<patchMap> patchMapFor(Installer& in, const base::Context& ctx, std::string_view catalogURL,
                                    const Anchor& anchor) {
    const std::string url = patchesEndpoint(catalogURL);
    if (url.empty() || !in.origin(url)) return std::nullopt;
    auto bytes = in.fetch(ctx, url, kPatchMapMax, std::chrono::seconds(30));
    if (!bytes) return std::nullopt;
    auto map = verifyPatchMap(in, *bytes, anchor);
    if (!map) {
        if (in.Options.UpdatePhase) in.Options.UpdatePhase("parches-rechazados");
        return std::nullopt;
    }
    return std::move(*map);
}

namespace {

// Reads exactly buf.size() bytes at offset; fewer (the file is shorter) is
// errUpdateRejected.
Error readExactly(OpenFile& file, std::int64_t offset, std::span<char> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = file.readAt(static_cast<std::uint64_t>(offset) + got, buf.subspan(got));
        if (!n) return n.error();
        if (*n == 0) return errUpdateRejected;
        got += *n;
    }
    return Error();
}

// Writes the ranges' checked chunks where they belong in the stage file.
class stageChunks final : public rangeSink {
public:
    stageChunks(Installer& in, OpenFile& file, std::string_view path) : in_(in), file_(file), path_(path) {}

    Error chunk(std::size_t, const rangeChunk& c, std::span<const std::uint8_t> bytes) override {
        return writeChunk(in_, file_, path_, c.offset, bytes);
    }

    static Error writeChunk(Installer& in, OpenFile& file, std::string_view path, std::int64_t offset,
                            std::span<const std::uint8_t> bytes) {
        if (in.Options.diskWrite) {
            if (Error err = in.Options.diskWrite(path, bytes.size())) return err;
        }
        return file.writeAt(static_cast<std::uint64_t>(offset),
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

private:
    Installer& in_;
    OpenFile& file_;
    std::string_view path_;
};

// The source files opened on first use, closed together.
class openSources {
public:
    openSources(Installer& in, const patchSources& sources) : in_(in), sources_(sources), files_(sources.paths().size()) {}
    ~openSources() {
        for (auto& f : files_) {
            if (f) (void)f->close();
        }
    }
    OpenFile* get(std::size_t i) {
        if (!files_[i]) {
            auto f = slotOpen(in_, sources_.paths()[i]);
            if (!f) return nullptr;
            files_[i] = std::move(*f);
        }
        return &*files_[i];
    }

private:
    Installer& in_;
    const patchSources& sources_;
    std::vector<std::optional<OpenFile>> files_;
};

// The file's index: the entry's object, downloaded no larger than f may have
// and accepted only as f's own.
base::Result<chunkIndex> indexFor(Installer& in, const base::Context& ctx, const stageEntry& entry,
                                  const patchEntry& pe) {
    File f;
    f.path = entry.path;
    f.url = entry.url;
    f.size = entry.size;
    f.sha256 = entry.sha256;
    if (entry.size < 1 || pe.size > largestChunkIndex(entry.size)) return base::fail(errUpdateRejected);
    auto bytes = in.fetch(ctx, pe.url, static_cast<std::size_t>(pe.size), std::chrono::seconds(60));
    if (!bytes) return base::fail(bytes.error());
    return checkedChunkIndex(*bytes, pe, f);
}

}  // namespace

std::shared_ptr<const patchSources::chunkPlaces> patchSources::places(Installer& in, const base::Context& ctx,
                                                                     const chunkParams& params) {
    std::lock_guard lock(mu_);
    const auto key = std::make_tuple(params.min, params.avg, params.max);
    if (auto it = cut_.find(key); it != cut_.end()) return it->second;
    auto out = std::make_shared<chunkPlaces>();
    for (std::size_t i = 0; i < paths_.size() && !ctx.done(); ++i) {
        auto file = slotOpen(in, paths_[i]);
        if (!file) continue;
        auto size = file->size();
        if (size && *size >= params.min) {
            fileReader raw(*file);
            cancelReader reader(ctx, raw);
            if (auto index = buildChunkIndex(reader, params)) {
                std::int64_t offset = 0;
                for (const chunkEntry& c : index->chunks) {
                    out->emplace(c.sha256, located{i, offset});
                    offset += c.length;
                }
            }
        }
        (void)file->close();
    }
    cut_.emplace(key, out);
    return out;
}

base::Result<patchStaged> slotStagePatch(Installer& in, const base::Context& ctx, std::string_view stagePath,
                                         const stageEntry& entry, const patchJob& job, const stagePulse& pulse,
                                         const stageReport& report) {
    auto index = indexFor(in, ctx, entry, *job.entry);
    if (!index) return base::fail(index.error());
    auto places = job.sources->places(in, ctx, index->params);
    if (ctx.done()) return base::fail(ctx.cause());

    patchStaged out;
    if (Error err = slotRemove(in, stagePath)) return base::fail(err);
    Error written = slotWriteSynced(in, stagePath, [&](OpenFile& file) -> Error {
        // Chunks found on disk are read back and checked before they count:
        // a damaged local file costs a download, never a wrong byte.
        std::vector<rangeChunk> wanted;
        openSources open(in, *job.sources);
        std::vector<char> buf;
        std::int64_t offset = 0;
        for (const chunkEntry& c : index->chunks) {
            if (ctx.done()) return ctx.cause();
            bool reused = false;
            if (auto at = places->find(c.sha256); at != places->end()) {
                if (OpenFile* src = open.get(at->second.source)) {
                    buf.resize(c.length);
                    if (!readExactly(*src, at->second.offset, buf) && sha256(std::string_view(buf.data(), buf.size())) == c.sha256) {
                        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
                        if (Error err = stageChunks::writeChunk(in, file, stagePath, offset, bytes)) return err;
                        out.reused += c.length;
                        reused = true;
                        if (pulse) pulse();
                    }
                }
            }
            if (!reused) wanted.push_back({offset, c.length, c.sha256});
            offset += c.length;
        }
        const rangeMerge merge;
        auto plan = planRanges(wanted, {}, entry.size, merge);
        if (!plan) return plan.error();
        if (job.planned) job.planned(plannedBytes(*plan));
        if (wanted.empty()) return Error();
        rangeFetch fetch;
        fetch.url = entry.url;
        fetch.size = entry.size;
        fetch.chunks = wanted;
        fetch.merge = merge;
        fetch.workers = job.workers;
        fetch.pulse = pulse;
        fetch.report = report;
        stageChunks sink(in, file, stagePath);
        auto got = fetchRanges(in, ctx, fetch, sink);
        if (!got) return got.error();
        out.downloaded = got->downloaded;
        return Error();
    });
    if (written) return base::fail(written);

    // The assembled file counts only as the catalog's, as a download would.
    auto staged = slotOpen(in, stagePath);
    if (!staged) return base::fail(staged.error());
    auto got = slotHash(in, *staged);
    std::string fp = fileFingerprint(*staged);
    Error closed = staged->close();
    if (!got) return base::fail(base::join({got.error(), closed}));
    if (closed) return base::fail(closed);
    if (*got != slotAsset{entry.sha256, entry.size}) return base::fail(errUpdateRejected);
    out.fingerprint = std::move(fp);
    return out;
}

}  // namespace orvelplan
