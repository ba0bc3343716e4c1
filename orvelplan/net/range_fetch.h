// Ranged downloads of chunks of one published file. A file that changed only
// in places is rebuilt from chunks already on disk and the chunks that are
// missing; those come from the file's own URL, each request asking for one
// range of bytes ("Range: bytes=a-b"), nearby chunks merged into one request
// with the bytes between them downloaded and dropped, several requests at
// once.
//
// Every answer must be 206 with exactly "Content-Range: bytes a-b/<size>" and
// a body of exactly b-a+1 bytes. Any other answer is refused at its head,
// before any of its body is read (a server that ignores Range would send the
// whole file with 200); a body longer than asked is cut at the first byte too
// many. Each chunk is checked against its SHA-256 as its bytes arrive and
// handed to the sink only once it matches, so the sink never sees a byte that
// was not checked; a chunk is held in memory only while it arrives (at most
// kRangeChunkMax bytes per request in flight), gap bytes not at all.
//
// Transient failures (the transport, 408, 429, 5xx, a body cut short) are
// retried like a staged file's download (kStageAttempts attempts, backoff's
// pauses), from the first chunk of the request not yet delivered, so no
// delivered chunk is asked for again. Everything else fails the fetch at once:
// the caller then downloads the whole file as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/io.h"

namespace orvelplan {

// Every failure of a ranged fetch is errRangeFetch (and, when the answer or the
// plan was refused, base::errUpdateRejected), with one of the kinds below,
// except the context's cause and the sink's own errors, which come back
// unchanged. They are log texts: the caller falls back to the whole file.
extern const base::Error errRangeFetch;   // the ranged download failed
extern const base::Error errRangePlan;    // wanted chunks out of order, overlapping, empty, too large or past the file
extern const base::Error errRangeAnswer;  // not 206, another Content-Range, an encoding, another Content-Length
extern const base::Error errRangeBody;    // a body shorter or longer than its range
extern const base::Error errRangeDigest;  // a chunk's bytes with another SHA-256

// The largest chunk fetched by range: what one request in flight may hold.
inline constexpr std::int64_t kRangeChunkMax = std::int64_t{8} << 20;
// Requests in flight at once, at most.
inline constexpr int kRangeWorkersMax = 8;

// One wanted chunk of the remote file.
struct rangeChunk {
    std::int64_t offset = 0;
    std::int64_t length = 0;  // 1..kRangeChunkMax
    Digest sha256{};
};

// How wanted chunks are grouped into requests.
struct rangeMerge {
    // Two chunks at most this many bytes apart go in one request (the bytes
    // between them are downloaded and dropped).
    std::int64_t gap = 64 * 1024;
    // A request that merges chunks asks for at most this many bytes; a single
    // chunk longer than this still goes alone.
    std::int64_t maxRequest = std::int64_t{8} << 20;
};

// One planned request: bytes first..last of the file (both included),
// carrying the wanted chunks begin..end-1.
struct rangeRequest {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::int64_t bytes() const { return last - first + 1; }
    bool operator==(const rangeRequest&) const = default;
};

// The requests for the chunks not done (done is empty or one flag per chunk).
// Chunks must come by offset, not overlap, be 1..kRangeChunkMax bytes and lie
// within size; otherwise errRangePlan. A chunk already done is never asked for
// again, also not as bytes between two others: merging stops at it. The
// requests are disjoint ranges of the file, so together they never ask for
// more than size bytes.
[[nodiscard]] base::Result<std::vector<rangeRequest>> planRanges(std::span<const rangeChunk> chunks,
                                                                 const std::vector<bool>& done, std::int64_t size,
                                                                 const rangeMerge& merge);
// What a plan downloads when nothing fails.
[[nodiscard]] std::int64_t plannedBytes(std::span<const rangeRequest> plan);

// Receives the chunks that matched their SHA-256.
class rangeSink {
public:
    virtual ~rangeSink() = default;
    // Chunk index of the wanted list, whose bytes (all of them) belong at
    // chunk.offset. Calls come from the fetch's workers but never two at once.
    // The chunk counts as done once this returns success; an error ends the
    // fetch and is returned unchanged.
    [[nodiscard]] virtual base::Error chunk(std::size_t index, const rangeChunk& chunk,
                                            std::span<const std::uint8_t> bytes) = 0;
};

struct rangeFetch {
    std::string url;
    std::int64_t size = 0;               // the file's size in the catalog: every Content-Range names it
    std::span<const rangeChunk> chunks;  // wanted, by offset
    std::vector<bool> done;              // chunks already in place (heldChunks), or empty
    rangeMerge merge;
    // Requests in flight at once: 0 gives kRangeWorkersMax, others are clamped
    // to 1..kRangeWorkersMax; never more than there are requests.
    int workers = 0;
    // Bytes arrived (the preparation watchdog's signal); called from the
    // workers, several at once.
    std::function<void()> pulse;
    // The running count of the plan's bytes downloaded so far, gap bytes
    // included: it grows to plannedBytes and never past it (bytes fetched again
    // after a retry are not counted twice). Never called twice at once.
    std::function<void(std::int64_t downloaded)> report;
};

struct rangeResult {
    std::int64_t planned = 0;     // plannedBytes of the plan
    std::int64_t downloaded = 0;  // body bytes received, retries included
    int requests = 0;             // requests sent, retries included
};

// Fetches every chunk not done through in.Options.HTTP and hands each to sink.
// ctx ends the fetch (its cause is returned); the first failing request ends
// the others.
[[nodiscard]] base::Result<rangeResult> fetchRanges(const Installer& in, const base::Context& ctx,
                                                    const rangeFetch& job, rangeSink& sink);

// Which chunks a partly built file already holds: file is read from its start
// (through ctx) and each chunk counts when its bytes there have its SHA-256. A
// file cut short holds none of the chunks past its end. This is how an
// interrupted fetch resumes: the bytes are their own record, so nothing else
// must be kept in step with the file, and a chunk that never reached the disk
// is fetched again.
[[nodiscard]] base::Result<std::vector<bool>> heldChunks(const base::Context& ctx, std::span<const rangeChunk> chunks,
                                                         Reader& file);

}  // namespace orvelplan
