#include "orvelplan/pack_fetch.h"

#include <algorithm>

#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/file_reader.h"
#include "orvelplan/measurements.h"
#include "orvelplan/pack_extract.h"
#include "orvelplan/slot_files.h"
#include "orvelplan/transport.h"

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

bool retryableStatus(long status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// Writes the body of one pack download into the part file, deciding from the
// head whether the answer continues the part, restarts it or is refused.
class packSink final : public BodySink {
public:
    packSink(Installer& in, std::string_view part, std::int64_t size, std::int64_t have, const packCounter& count)
        : in_(in), part_(part), size_(size), have_(have), counting_(nullptr, count), count_(count) {}

    Error head(const Response& resp) override {
        headErr = decide(resp);
        return headErr;
    }

    Error body(std::span<const std::uint8_t> chunk) override {
        // One byte past the pack is enough to know it is too long.
        const std::int64_t room = size_ - have_ - got_ + 1;
        const std::size_t take =
            std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
        counting_.note(take);
        if (Error err = file_.writeAll(std::string_view(reinterpret_cast<const char*>(chunk.data()), take))) {
            bodyErr = retryable(err);
            return bodyErr;
        }
        got_ += static_cast<std::int64_t>(take);
        if (got_ > size_ - have_) {
            bodyErr = errInvalidPack;
            return bodyErr;
        }
        return Error();
    }

    // After a transfer that Do reported as complete.
    Error finish() {
        if (!file_.isOpen()) return retryable(errTransport);
        Error copied;
        if (got_ < size_ - have_) copied = retryable(errPackTruncated);
        Error flushed = copied ? Error() : file_.flush();
        Error closed = file_.close();
        return base::join({copied ? copied : flushed, closed});
    }

    Error abandon() { return file_.isOpen() ? file_.close() : Error(); }

    Error headErr;
    Error bodyErr;

private:
    Error decide(const Response& resp) {
        bool resumed = false;
        if (resp.status == 206 && have_ > 0) {
            const std::string* range = resp.header("Content-Range");
            resumed = range && *range == base::format("bytes %d-%d/%d", have_, size_ - 1, size_);
        }
        if (!resumed) {
            if (resp.status == 200) {
                // The whole pack comes again: what the part held no longer counts.
                if (have_ > 0 && count_) count_(-have_);
                have_ = 0;
            } else if (retryableStatus(resp.status)) {
                return retryable(base::errorf("paquete http %d", resp.status));
            } else {
                return base::join({errInvalidPack, base::errorf("paquete http %d", resp.status)});
            }
        }
        if (resp.header("Content-Encoding")) return errInvalidPack;
        return open();
    }

    Error open() {
        if (have_ > 0) {
            auto f = in_.Root.openWrite(part_);
            if (!f) return f.error();
            file_ = std::move(*f);
            if (Error err = singleLink(file_)) return err;
            auto end = seekToEnd(file_);
            if (!end) return end.error();
            // The part changed since it was examined.
            if (*end != static_cast<std::uint64_t>(have_)) return base::errUpdateRejected;
            return Error();
        }
        if (Error err = slotRemove(in_, part_)) return err;
        auto f = in_.Root.createNew(part_, 0600);
        if (!f) return f.error();
        file_ = std::move(*f);
        return singleLink(file_);
    }

    Installer& in_;
    std::string part_;
    std::int64_t size_;
    std::int64_t have_;
    std::int64_t got_ = 0;
    countingReader counting_;
    const packCounter& count_;
    OpenFile file_;
};

}  // namespace

Error fetchPackOnce(Installer& in, const base::Context& ctx, std::string_view url, std::string_view /*sha256*/,
                    std::int64_t size, const packCounter& count, std::string_view part) {
    auto info = slotStat(in, part);
    if (!info) return info.error();
    std::int64_t have = *info ? static_cast<std::int64_t>((*info)->size) : 0;
    if (have > size) {
        if (Error err = slotRemove(in, part)) return err;
        have = 0;
    }
    if (have == size) return Error();

    Request req;
    req.url = std::string(url);
    req.headers.push_back({"Accept-Encoding", "identity"});
    if (have > 0) req.headers.push_back({"Range", base::format("bytes=%d-", have)});
    req.context = ctx;
    packSink sink(in, part, size, have, count);
    auto resp = in.Options.HTTP->Do(req, sink);
    if (!resp) {
        const Error err = resp.error();
        const Error closed = sink.abandon();
        if (sink.headErr && err.sameAs(sink.headErr)) return base::join({sink.headErr, closed});
        if (ctx.done()) return ctx.cause();
        if (sink.bodyErr && err.sameAs(sink.bodyErr)) return base::join({sink.bodyErr, closed});
        // A redirect: a status no pack is served with.
        if (err.is(base::errUpdateRejected)) return base::join({errInvalidPack, err, closed});
        return retryable(base::join({err, closed}));
    }
    return sink.finish();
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
