#include "orvelplan/net/range_fetch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/net/part_download.h"
#include "orvelplan/net/transport.h"
#include "orvelplan/slot/slot_files.h"

namespace orvelplan {

using base::Error;

const Error errRangeFetch = Error::make("descarga por rangos fallida");
const Error errRangePlan = Error::make("trozos pedidos invalidos");
const Error errRangeAnswer = Error::make("respuesta a un rango rechazada");
const Error errRangeBody = Error::make("cuerpo de un rango con otra longitud");
const Error errRangeDigest = Error::make("trozo con otro sha256");

namespace {

// A refusal: no other attempt would be answered differently.
Error refusal(const Error& kind, const std::string& text) {
    return Error::wrapping(text, std::vector<Error>{kind, errRangeFetch, base::errUpdateRejected});
}

// A failure another attempt may mend.
Error transient(const Error& cause, const std::string& text) {
    return retryable(Error::wrapping(text, std::vector<Error>{cause, errRangeFetch}));
}

Error validChunks(std::span<const rangeChunk> chunks, std::int64_t size) {
    if (size < 1 || size > kSlotAssetMax) return refusal(errRangePlan, base::format("trozos: tamano %d", size));
    std::int64_t end = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const rangeChunk& c = chunks[i];
        // Each bound is checked before it is added to, so nothing overflows.
        if (c.offset < end || c.length < 1 || c.length > kRangeChunkMax || c.offset > size - c.length) {
            return refusal(errRangePlan, base::format("trozo %d: %d+%d de %d", i, c.offset, c.length, size));
        }
        end = c.offset + c.length;
    }
    return Error();
}

std::string rangeText(std::int64_t first, std::int64_t last) {
    return base::format("bytes=%d-%d", first, last);
}

// What the workers share: the plan's progress and the one-at-a-time calls.
struct fetchShared {
    std::mutex mu;  // sink, report and the counters below
    std::int64_t reported = 0;
    std::int64_t downloaded = 0;
    int requests = 0;
};

// Receives one answer to one request: checks its head, drops the bytes
// between chunks, checks each chunk as it completes and delivers it.
class rangeBody final : public BodySink {
public:
    rangeBody(const base::Context& ctx, const rangeFetch& job, rangeSink& sink, fetchShared& shared,
              const rangeRequest& req, std::int64_t& high)
        : ctx_(ctx),
          job_(job),
          sink_(sink),
          shared_(shared),
          req_(req),
          high_(high),
          pos_(req.first),
          next_(req.begin) {}

    Error head(const Response& resp) override {
        const std::string what = rangeText(req_.first, req_.last);
        if (resp.status != 206) {
            err = retryableStatus(resp.status)
                      ? transient(errRangeAnswer, base::format("rango %s: http %d", what, resp.status))
                      : refusal(errRangeAnswer, base::format("rango %s: http %d", what, resp.status));
            return err;
        }
        const std::string want = base::format("bytes %d-%d/%d", req_.first, req_.last, job_.size);
        const std::string* got = resp.header("Content-Range");
        if (!got || *got != want) {
            err = refusal(errRangeAnswer, base::format("rango %s: content-range %q", what, got ? *got : "ninguno"));
            return err;
        }
        if (const std::string* enc = resp.header("Content-Encoding"); enc && !base::trimSpace(*enc).empty()) {
            err = refusal(errRangeAnswer, base::format("rango %s: content-encoding %q", what, *enc));
            return err;
        }
        if (const std::string* len = resp.header("Content-Length")) {
            auto n = base::parseInt64(base::trimSpace(*len));
            if (n && *n > 0 && *n != req_.bytes()) {
                err = refusal(errRangeAnswer, base::format("rango %s: content-length %q", what, *len));
                return err;
            }
        }
        return Error();
    }

    Error body(std::span<const std::uint8_t> piece) override {
        if (piece.empty()) return Error();
        if (ctx_.done()) return err = ctx_.cause();
        if (job_.pulse) job_.pulse();
        const std::int64_t room = req_.last + 1 - pos_;
        const auto take =
            static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(piece.size())));
        received_ += static_cast<std::int64_t>(take);
        if ((err = consume(piece.first(take)))) return err;
        if (take < piece.size()) {
            err = refusal(errRangeBody,
                          base::format("rango %s: cuerpo mas largo que el rango", rangeText(req_.first, req_.last)));
        }
        return err;
    }

    // After Do reported the transfer complete.
    Error finish() const {
        if (pos_ == req_.last + 1) return Error();
        return transient(errRangeBody, base::format("rango %s: cuerpo corto, %d de %d bytes",
                                                    rangeText(req_.first, req_.last), pos_ - req_.first, req_.bytes()));
    }

    // The first chunk not delivered yet.
    std::size_t next() const { return next_; }
    std::int64_t received() const { return received_; }

    Error err;  // what this sink stopped the transfer with

private:
    Error consume(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            std::size_t n = bytes.size();
            if (next_ < req_.end) {
                const rangeChunk& c = job_.chunks[next_];
                if (pos_ < c.offset) {
                    n = static_cast<std::size_t>(std::min<std::int64_t>(c.offset - pos_, static_cast<std::int64_t>(n)));
                } else {
                    const std::int64_t left = c.offset + c.length - pos_;
                    n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(n)));
                    if (held_.empty()) held_.reserve(static_cast<std::size_t>(c.length));
                    held_.insert(held_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                    hasher_.update(bytes.first(n));
                }
            }
            pos_ += static_cast<std::int64_t>(n);
            bytes = bytes.subspan(n);
            if (Error e = progress()) return e;
        }
        return Error();
    }

    // Delivers a chunk that has just completed and reports the new bytes.
    Error progress() {
        std::lock_guard lock(shared_.mu);
        if (next_ < req_.end) {
            const rangeChunk& c = job_.chunks[next_];
            if (pos_ == c.offset + c.length) {
                if (hasher_.finish() != c.sha256) {
                    return refusal(errRangeDigest,
                                   base::format("rango %s: trozo %d (%d+%d) con otro sha256",
                                                rangeText(req_.first, req_.last), next_, c.offset, c.length));
                }
                if (Error e = sink_.chunk(next_, c, held_)) return e;
                held_.clear();
                ++next_;
            }
        }
        if (pos_ > high_) {
            shared_.reported += pos_ - high_;
            high_ = pos_;
            if (job_.report) job_.report(shared_.reported);
        }
        return Error();
    }

    base::Context ctx_;
    const rangeFetch& job_;
    rangeSink& sink_;
    fetchShared& shared_;
    rangeRequest req_;
    std::int64_t& high_;  // how far this request's bytes were ever counted
    std::int64_t pos_;    // the file offset of the next byte
    std::size_t next_;
    std::int64_t received_ = 0;
    std::vector<std::uint8_t> held_;
    Sha256 hasher_;
};

// One attempt at req; after a failure req is what another attempt asks for.
Error attempt(const Installer& in, const base::Context& ctx, const rangeFetch& job, rangeSink& sink,
              fetchShared& shared, rangeRequest& req, std::int64_t& high) {
    Request r = partRequest(job.url, 0, ctx);
    r.headers.push_back({"Range", rangeText(req.first, req.last)});
    rangeBody body(ctx, job, sink, shared, req, high);
    auto resp = in.Options.HTTP->Do(r, body);
    {
        std::lock_guard lock(shared.mu);
        ++shared.requests;
        shared.downloaded += body.received();
    }
    Error err;
    if (resp) {
        err = body.finish();
    } else if (body.err && resp.error().sameAs(body.err)) {
        err = body.err;
    } else if (ctx.done()) {
        err = ctx.cause();
    } else if (resp.error().is(base::errUpdateRejected)) {
        // A redirect: no range is served that way.
        err =
            refusal(errRangeAnswer, base::format("rango %s: %s", rangeText(req.first, req.last), resp.error().text()));
    } else {
        err =
            transient(resp.error(), base::format("rango %s: %s", rangeText(req.first, req.last), resp.error().text()));
    }
    if (!err || body.next() == req.begin) return err;
    // Every chunk is in: a transfer that failed only after them has nothing
    // left to fetch, while a refusal (more bytes than asked) still counts.
    if (body.next() == req.end) return isRetryable(err) ? Error() : err;
    // What is left: from the first chunk not delivered (the bytes before it
    // were either delivered or lie between chunks already delivered).
    req.begin = body.next();
    req.first = job.chunks[req.begin].offset;
    return err;
}

// One request, with retries for what may mend.
Error fetchOne(const Installer& in, const base::Context& ctx, const rangeFetch& job, rangeSink& sink,
               fetchShared& shared, rangeRequest req) {
    std::int64_t high = req.first;
    for (int n = 0;; ++n) {
        Error err = attempt(in, ctx, job, sink, shared, req, high);
        if (!err) return err;
        if (ctx.done()) return ctx.cause();
        if (!isRetryable(err) || n == kStageAttempts - 1) return err;
        if (Error waited = backoff(in, ctx, n)) return waited;
    }
}

}  // namespace

base::Result<std::vector<rangeRequest>> planRanges(std::span<const rangeChunk> chunks, const std::vector<bool>& done,
                                                   std::int64_t size, const rangeMerge& merge) {
    if (Error err = validChunks(chunks, size)) return base::fail(err);
    if (!done.empty() && done.size() != chunks.size()) {
        return base::fail(
            refusal(errRangePlan, base::format("trozos: %d marcas para %d trozos", done.size(), chunks.size())));
    }
    if (merge.gap < 0 || merge.maxRequest < 1) return base::fail(refusal(errRangePlan, "trozos: union invalida"));
    std::vector<rangeRequest> plan;
    bool open = false;  // the last request may take the next chunk
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (!done.empty() && done[i]) {
            open = false;
            continue;
        }
        const rangeChunk& c = chunks[i];
        const std::int64_t last = c.offset + c.length - 1;
        if (open) {
            rangeRequest& r = plan.back();
            if (c.offset - (r.last + 1) <= merge.gap && last - r.first + 1 <= merge.maxRequest) {
                r.last = last;
                r.end = i + 1;
                continue;
            }
        }
        plan.push_back({c.offset, last, i, i + 1});
        open = true;
    }
    return plan;
}

std::int64_t plannedBytes(std::span<const rangeRequest> plan) {
    std::int64_t n = 0;
    for (const rangeRequest& r : plan) n += r.bytes();
    return n;
}

base::Result<rangeResult> fetchRanges(const Installer& in, const base::Context& ctx, const rangeFetch& job,
                                      rangeSink& sink) {
    auto plan = planRanges(job.chunks, job.done, job.size, job.merge);
    if (!plan) return base::fail(plan.error());
    rangeResult result;
    result.planned = plannedBytes(*plan);
    if (ctx.done()) return base::fail(ctx.cause());
    if (plan->empty()) return result;
    if (!in.Options.HTTP) return base::fail(refusal(errRangePlan, "rangos: sin cliente http"));

    auto scope = base::withCancel(ctx);
    fetchShared shared;
    std::atomic<std::size_t> next{0};
    int workers = job.workers == 0 ? kRangeWorkersMax : std::clamp(job.workers, 1, kRangeWorkersMax);
    workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(workers), plan->size()));
    auto work = [&] {
        for (;;) {
            if (scope.ctx.done()) return;
            const std::size_t k = next.fetch_add(1);
            if (k >= plan->size()) return;
            if (Error err = fetchOne(in, scope.ctx, job, sink, shared, (*plan)[k])) {
                scope.cancel(err);
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int w = 1; w < workers; ++w) pool.emplace_back(work);
    work();  // the caller is a worker too
    for (auto& t : pool) t.join();
    if (Error err = scope.ctx.cause()) return base::fail(err);
    result.downloaded = shared.downloaded;
    result.requests = shared.requests;
    return result;
}

base::Result<std::vector<bool>> heldChunks(const base::Context& ctx, std::span<const rangeChunk> chunks, Reader& file) {
    if (Error err = validChunks(chunks, kSlotAssetMax)) return base::fail(err);
    std::vector<bool> held(chunks.size(), false);
    cancelReader reader(ctx, file);
    std::vector<std::uint8_t> buf(64 * 1024);
    std::int64_t pos = 0;
    Sha256 hasher;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const rangeChunk& c = chunks[i];
        bool ended = false;
        // Up to the chunk (dropped), then the chunk (hashed).
        for (const bool hashing : {false, true}) {
            const std::int64_t until = hashing ? c.offset + c.length : c.offset;
            while (pos < until) {
                const auto want = static_cast<std::size_t>(
                    std::min<std::int64_t>(until - pos, static_cast<std::int64_t>(buf.size())));
                auto n = reader.read(std::span(buf).first(want));
                if (!n) return base::fail(n.error());
                if (*n == 0) {
                    ended = true;
                    break;
                }
                if (hashing) hasher.update(std::span(buf).first(*n));
                pos += static_cast<std::int64_t>(*n);
            }
            if (ended) break;
        }
        if (ended) break;  // a file cut short holds nothing further
        held[i] = hasher.finish() == c.sha256;
    }
    return held;
}

}  // namespace orvelplan
