#include "orvelplan/fresh/pack_fetch.h"

#include <algorithm>

#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/fresh/pack_extract.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/net/part_download.h"
#include "orvelplan/net/transport.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/store/file_reader.h"

namespace orvelplan {

using base::Error;

const Error errPackTruncated = Error::make("paquete incompleto");

base::Result<std::size_t> countingReader::read(std::span<std::uint8_t> buf) {
    auto n = inner_->read(buf);
    if (n && *n > 0) note(*n);
    return n;
}

void countingReader::note(std::size_t n) {
    if (n > 0 && count_) count_(static_cast<std::int64_t>(n));
}

namespace {

// A pack download in the pack's own words: refusals are errInvalidPack, and
// every byte that arrives is counted (taken back when the part restarts).
class packSink final : public partSink {
public:
    packSink(Installer& in, std::string_view part, std::int64_t size, std::int64_t have, const packCounter& count)
        : partSink(in, part, size, have), counting_(nullptr, count), count_(count) {}

protected:
    Error refused(const Response& resp) override {
        if (retryableStatus(resp.status)) return retryable(base::errorf("paquete http %d", resp.status));
        return base::join({errInvalidPack, base::errorf("paquete http %d", resp.status)});
    }
    Error accepted(const Response& resp, partAnswer) override {
        return resp.header("Content-Encoding") ? errInvalidPack : Error();
    }
    void restarted(std::int64_t dropped) override {
        if (count_) count_(-dropped);
    }
    Error arrived(std::span<const std::uint8_t> bytes) override {
        counting_.note(bytes.size());
        return Error();
    }
    Error overlong() override { return errInvalidPack; }
    Error truncated() override { return retryable(errPackTruncated); }

private:
    countingReader counting_;
    const packCounter& count_;
};

}  // namespace

Error fetchPackOnce(Installer& in, const base::Context& ctx, std::string_view url, std::string_view /*sha256*/,
                    std::int64_t size, const packCounter& count, std::string_view part) {
    auto have = partHave(in, part, size);
    if (!have) return have.error();
    if (*have == size) return Error();
    packSink sink(in, part, size, *have, count);
    auto resp = in.Options.HTTP->Do(partRequest(url, *have, ctx), sink);
    return partOutcome(resp, sink, ctx, errInvalidPack);
}

Error checkPack(Installer& in, const base::Context& ctx, std::string_view part, std::string_view sha256,
                std::int64_t size) {
    auto file = slotOpen(in, part);
    if (!file) return file.error();
    fileReader raw(*file);
    cancelReader reader(ctx, raw);
    const streamHash h = hashStream(reader, static_cast<std::uint64_t>(size) + 1);
    Error closed = file->close();
    if (h.err) return base::join({h.err, closed});
    if (h.bytes != static_cast<std::uint64_t>(size) || h.sha256 != sha256) return errInvalidPack;
    return closed;
}

Error fetchPack(Installer& in, const base::Context& ctx, std::string_view url, std::string_view sha256,
                std::int64_t size, const packCounter& count, std::string_view part) {
    // This pack's share of the counter, taken back when it starts over.
    std::int64_t contribution = 0;
    auto info = slotStat(in, part);
    if (!info) return info.error();
    if (*info && static_cast<std::int64_t>((*info)->size) <= size) {
        contribution = static_cast<std::int64_t>((*info)->size);
        if (count) count(contribution);
    }
    const packCounter counted = [&](std::int64_t delta) {
        contribution += delta;
        if (count) count(delta);
    };
    bool restarted = false;
    for (int attempt = 0; attempt < kPackAttempts; ++attempt) {
        if (Error err = fetchPackOnce(in, ctx, url, sha256, size, counted, part)) {
            if (ctx.done()) return ctx.cause();
            if (!isRetryable(err) || attempt == kPackAttempts - 1) return err;
            if (Error waited = backoff(in, ctx, attempt)) return waited;
            continue;
        }
        Error checked = checkPack(in, ctx, part, sha256, size);
        if (!checked.is(errInvalidPack)) return checked;
        // A complete download with the wrong content: once more from empty.
        if (restarted || attempt == kPackAttempts - 1) return checked;
        restarted = true;
        counted(-contribution);
        if (Error err = slotRemove(in, part)) return err;
    }
    return ctx.done() ? ctx.cause() : Error();
}

}  // namespace orvelplan
