#include "orvelplan/net/range_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/store/io.h"

namespace orvelplan {
namespace {

const std::string kURL = "https://cdn.example/r41/data/big.pak";
constexpr std::int64_t kTile = 4096;

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

const std::string& published() {
    static const std::string body = randomBytes(64 * kTile, 7);
    return body;
}

rangeChunk chunkAt(std::int64_t offset, std::int64_t length, const std::string& body = published()) {
    return {offset, length,
            sha256(std::string_view(body).substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)))};
}

// The tiles of the published file with these numbers.
std::vector<rangeChunk> tiles(std::initializer_list<int> which) {
    std::vector<rangeChunk> out;
    for (int t : which) out.push_back(chunkAt(t * kTile, kTile));
    return out;
}

// What an origin does to one request instead of answering it honestly.
struct Misdeed {
    std::optional<long> status = std::nullopt;
    std::optional<std::string> contentRange = std::nullopt;  // "" leaves the header out
    std::optional<std::string> contentLength = std::nullopt;
    std::optional<std::string> contentEncoding = std::nullopt;
    std::optional<std::size_t> endAfter =
        std::nullopt;  // the body ends after this many bytes (the transfer "completes")
    std::optional<std::size_t> dropAfter = std::nullopt;  // the connection drops after this many bytes
    bool endless = false;                                 // the body goes on past the range
    std::optional<std::size_t> flip = std::nullopt;       // this byte of the body is changed
    bool redirect = false;
    bool transportFailure = false;
};

// The published file behind an HTTPS origin that honours single ranges, with
// misdeeds for chosen requests (by arrival), every request recorded.
class RangeOrigin final : public HTTPDoer {
public:
    base::Result<Response> Do(const Request& req, BodySink& sink) override {
        Misdeed m;
        std::string range;
        {
            std::unique_lock lock(mu);
            for (const Header& h : req.headers) {
                if (h.name == "Range") range = h.value;
                if (h.name == "Accept-Encoding") acceptEncoding = h.value;
            }
            const std::size_t n = ranges.size();
            ranges.push_back(range);
            if (n < misdeeds.size()) m = misdeeds[n];
            ++inFlight;
            maxInFlight = std::max(maxInFlight, inFlight);
            changed.notify_all();
            // Holds the first requests until rendezvous are in flight together.
            if (inFlight >= rendezvous) met = true;
            // Given up after a while: the others then go on at once.
            if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return met; })) met = true;
        }
        auto r = answer(req, sink, range, m);
        std::lock_guard lock(mu);
        --inFlight;
        return r;
    }

    std::mutex mu;
    std::condition_variable changed;
    std::vector<Misdeed> misdeeds;
    std::vector<std::string> ranges;
    std::string acceptEncoding;
    int inFlight = 0;
    int maxInFlight = 0;
    int rendezvous = 0;
    bool met = false;
    std::atomic<std::int64_t> bodySent{0};  // bytes the sinks took

private:
    base::Result<Response> answer(const Request& req, BodySink& sink, const std::string& range, const Misdeed& m) {
        if (req.context.done()) return base::fail(req.context.cause());
        if (m.transportFailure) return base::fail(base::Error::wrapping("conexion cortada", errTransport));
        if (m.redirect) {
            return base::fail(base::Error::wrapping("redireccion", {base::errUpdateRejected, errTransport}));
        }
        const std::string& file = published();
        long long first = 0, last = -1;
        if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) != 2) return base::fail(errTransport);
        Response resp;
        resp.status = m.status.value_or(206);
        std::string body = resp.status == 206 ? file.substr(static_cast<std::size_t>(first),
                                                            static_cast<std::size_t>(last - first + 1))
                                              : file;
        const std::string cr = m.contentRange.value_or(base::format("bytes %d-%d/%d", first, last, file.size()));
        if (!cr.empty()) resp.headers.push_back({"Content-Range", cr});
        if (m.contentLength) resp.headers.push_back({"Content-Length", *m.contentLength});
        if (m.contentEncoding) resp.headers.push_back({"Content-Encoding", *m.contentEncoding});
        if (m.flip) body[*m.flip] = static_cast<char>(body[*m.flip] ^ 0x5a);
        if (m.endAfter) body.resize(*m.endAfter);
        if (base::Error err = sink.head(resp)) return base::fail(err);
        // In pieces, as a network hands them over; an endless body goes on
        // (up to a bound the test would notice) until the sink stops it.
        const std::size_t piece = 1000;
        const std::size_t bound = m.endless ? std::size_t(64) << 20 : body.size();
        for (std::size_t at = 0; at < bound; at += piece) {
            if (m.dropAfter && at >= *m.dropAfter)
                return base::fail(base::Error::wrapping("conexion cortada", errTransport));
            std::string bytes = at < body.size() ? body.substr(at, piece) : std::string(piece, 'x');
            if (base::Error err = sink.body(bytesOf(bytes))) return base::fail(err);
            bodySent += static_cast<std::int64_t>(bytes.size());
            resp.bodyBytes += bytes.size();
        }
        if (m.dropAfter && *m.dropAfter >= body.size()) {
            return base::fail(base::Error::wrapping("conexion cortada", errTransport));
        }
        return resp;
    }
};

// The file being built: each delivered chunk at its offset, every call recorded.
class ImageSink final : public rangeSink {
public:
    base::Error chunk(std::size_t index, const rangeChunk& c, std::span<const std::uint8_t> bytes) override {
        if (busy.exchange(true)) overlapped = true;
        if (cancelAfter && delivered.size() + 1 == *cancelAfter) cancel();
        image.replace(static_cast<std::size_t>(c.offset), bytes.size(),
                      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        delivered.push_back(index);
        busy = false;
        return failWith;
    }
    std::string image = std::string(published().size(), '\0');
    std::vector<std::size_t> delivered;
    std::atomic<bool> busy{false};
    bool overlapped = false;
    base::Error failWith;
    std::optional<std::size_t> cancelAfter;
    base::CancelFunc cancel;
};

struct Fixture {
    std::shared_ptr<RangeOrigin> origin = std::make_shared<RangeOrigin>();
    Installer in;
    ImageSink sink;
    std::vector<int> delays;
    std::vector<std::int64_t> reports;
    std::atomic<int> pulses{0};
    rangeFetch job;

    explicit Fixture(const std::vector<rangeChunk>& chunks) : wanted(chunks) {
        in.Options.HTTP = origin;
        in.Options.retryDelay = [this](int attempt) {
            delays.push_back(attempt);
            return std::chrono::nanoseconds(0);
        };
        job.url = kURL;
        job.size = static_cast<std::int64_t>(published().size());
        job.chunks = wanted;
        job.workers = 1;
        job.pulse = [this] { ++pulses; };
        job.report = [this](std::int64_t n) { reports.push_back(n); };
    }
    base::Result<rangeResult> fetch(const base::Context& ctx = base::Context::background()) {
        return fetchRanges(in, ctx, job, sink);
    }
    // Every wanted chunk is in the image with the published bytes.
    bool holdsWanted() const {
        for (const rangeChunk& c : wanted) {
            const auto at = static_cast<std::size_t>(c.offset);
            const auto n = static_cast<std::size_t>(c.length);
            if (sink.image.compare(at, n, published(), at, n) != 0) return false;
        }
        return true;
    }
    std::vector<rangeChunk> wanted;
};

TEST(RangeFetch, PlanMergesNearbyChunksUpToTheCap) {
    struct Case {
        const char* name;
        std::vector<rangeChunk> chunks;
        std::vector<bool> done;
        rangeMerge merge;
        std::vector<rangeRequest> want;
    } cases[] = {
        {"adjacent chunks merge", tiles({0, 1, 2}), {}, {0, 1 << 20}, {{0, 3 * kTile - 1, 0, 3}}},
        {"a gap over the limit splits",
         tiles({0, 2}),
         {},
         {kTile - 1, 1 << 20},
         {{0, kTile - 1, 0, 1}, {2 * kTile, 3 * kTile - 1, 1, 2}}},
        {"a gap at the limit merges", tiles({0, 2}), {}, {kTile, 1 << 20}, {{0, 3 * kTile - 1, 0, 2}}},
        {"the cap splits",
         tiles({0, 1, 2, 3, 4}),
         {},
         {0, 2 * kTile},
         {{0, 2 * kTile - 1, 0, 2}, {2 * kTile, 4 * kTile - 1, 2, 4}, {4 * kTile, 5 * kTile - 1, 4, 5}}},
        {"the cap counts the gap",
         tiles({0, 2}),
         {},
         {kTile, 2 * kTile},
         {{0, kTile - 1, 0, 1}, {2 * kTile, 3 * kTile - 1, 1, 2}}},
        {"a chunk over the cap goes alone",
         {chunkAt(0, 3 * kTile), chunkAt(3 * kTile, kTile)},
         {},
         {kTile, kTile},
         {{0, 3 * kTile - 1, 0, 1}, {3 * kTile, 4 * kTile - 1, 1, 2}}},
        {"done chunks are skipped",
         tiles({0, 1, 2, 3}),
         {true, false, false, true},
         {0, 1 << 20},
         {{kTile, 3 * kTile - 1, 1, 3}}},
        {"merging stops at a done chunk",
         tiles({0, 1, 2}),
         {false, true, false},
         {1 << 20, 1 << 20},
         {{0, kTile - 1, 0, 1}, {2 * kTile, 3 * kTile - 1, 2, 3}}},
        {"all done asks for nothing", tiles({5, 9}), {true, true}, {}, {}},
        {"nothing wanted asks for nothing", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        auto plan = planRanges(c.chunks, c.done, static_cast<std::int64_t>(published().size()), c.merge);
        ASSERT_TRUE(plan) << c.name << ": " << plan.error().text();
        EXPECT_EQ(*plan, c.want) << c.name;
        // Disjoint ranges of the file: never more than its size.
        EXPECT_LE(plannedBytes(*plan), static_cast<std::int64_t>(published().size())) << c.name;
    }
}

TEST(RangeFetch, PlanRefusesChunksThatCannotBeFetched) {
    const std::int64_t size = static_cast<std::int64_t>(published().size());
    struct Case {
        const char* name;
        std::vector<rangeChunk> chunks;
        std::vector<bool> done;
        std::int64_t size;
        rangeMerge merge;
    } cases[] = {
        {"out of order", tiles({2, 1}), {}, size, {}},
        {"overlapping", {chunkAt(0, kTile), chunkAt(kTile - 1, kTile)}, {}, size, {}},
        {"the same chunk twice", tiles({3, 3}), {}, size, {}},
        {"empty", {{0, 0, {}}}, {}, size, {}},
        {"negative offset", {{-1, 10, {}}}, {}, size, {}},
        {"past the end", {{size - 10, 11, {}}}, {}, size, {}},
        {"offset and length overflow", {{size - 10, std::int64_t(1) << 62, {}}}, {}, size, {}},
        {"over the chunk limit", {{0, kRangeChunkMax + 1, {}}}, {}, std::int64_t(1) << 30, {}},
        {"an empty file", tiles({}), {}, 0, {}},
        {"marks for other chunks", tiles({0, 1}), {true}, size, {}},
        {"a negative gap", tiles({0}), {}, size, {-1, 1 << 20}},
        {"no room for a request", tiles({0}), {}, size, {0, 0}},
    };
    for (const Case& c : cases) {
        auto plan = planRanges(c.chunks, c.done, c.size, c.merge);
        ASSERT_FALSE(plan) << c.name;
        EXPECT_TRUE(plan.error().is(errRangePlan)) << c.name << ": " << plan.error().text();
        EXPECT_TRUE(plan.error().is(errRangeFetch)) << c.name;
    }
    // A chunk of exactly the limit is fine.
    EXPECT_TRUE(planRanges(std::vector<rangeChunk>{{0, kRangeChunkMax, {}}}, {}, kRangeChunkMax, {}));
}

// Each answer to the first request of a fetch of two adjacent chunks (one
// request), the requests that follow answered honestly.
TEST(RangeFetch, Answers) {
    const std::size_t asked = 2 * kTile;
    struct Case {
        const char* name;
        std::vector<Misdeed> misdeeds;
        bool ok;
        int requests;
        const base::Error* kind;  // of a failure
        bool retryable;           // of a failure
        std::int64_t sentAtMost;  // body bytes the sink took, all requests
    } cases[] = {
        {"206 as asked", {}, true, 1, nullptr, false, std::int64_t(asked)},
        {"200 with the whole file", {{.status = 200}}, false, 1, &errRangeAnswer, false, 0},
        {"200 without Content-Range", {{.status = 200, .contentRange = ""}}, false, 1, &errRangeAnswer, false, 0},
        {"404", {{.status = 404}}, false, 1, &errRangeAnswer, false, 0},
        {"416", {{.status = 416}}, false, 1, &errRangeAnswer, false, 0},
        {"503 then 206", {{.status = 503}}, true, 2, nullptr, false, std::int64_t(asked)},
        {"503 always", std::vector<Misdeed>(4, Misdeed{.status = 503}), false, 4, &errRangeAnswer, true, 0},
        {"another start", {{.contentRange = "bytes 24577-32767/262144"}}, false, 1, &errRangeAnswer, false, 0},
        {"another end", {{.contentRange = "bytes 24576-32768/262144"}}, false, 1, &errRangeAnswer, false, 0},
        {"another total", {{.contentRange = "bytes 24576-32767/262145"}}, false, 1, &errRangeAnswer, false, 0},
        {"an unknown total", {{.contentRange = "bytes 24576-32767/*"}}, false, 1, &errRangeAnswer, false, 0},
        {"no Content-Range", {{.contentRange = ""}}, false, 1, &errRangeAnswer, false, 0},
        {"a compressed body", {{.contentEncoding = "gzip"}}, false, 1, &errRangeAnswer, false, 0},
        {"another Content-Length", {{.contentLength = "8193"}}, false, 1, &errRangeAnswer, false, 0},
        {"a redirect", {{.redirect = true}}, false, 1, &errRangeAnswer, false, 0},
        {"a body cut short, then 206", {{.endAfter = 100}}, true, 2, nullptr, false, std::int64_t(asked) + 100},
        {"short bodies always", std::vector<Misdeed>(4, Misdeed{.endAfter = 100}), false, 4, &errRangeBody, true, 400},
        {"a dropped connection, then 206", {{.dropAfter = 3000}}, true, 2, nullptr, false, std::int64_t(asked) + 3000},
        {"a dropped connection after the whole body",
         {{.dropAfter = asked}},
         true,
         1,
         nullptr,
         false,
         std::int64_t(asked)},
        {"transport failures always", std::vector<Misdeed>(4, Misdeed{.transportFailure = true}), false, 4,
         &errTransport, true, 0},
        {"an endless body", {{.endless = true}}, false, 1, &errRangeBody, false, std::int64_t(asked) + 1000},
        {"a changed byte in the second chunk",
         {{.flip = kTile + 10}},
         false,
         1,
         &errRangeDigest,
         false,
         std::int64_t(asked)},
    };
    for (const Case& c : cases) {
        Fixture f(tiles({6, 7}));
        f.origin->misdeeds = c.misdeeds;
        auto r = f.fetch();
        EXPECT_EQ(bool(r), c.ok) << c.name << ": " << (r ? "" : r.error().text());
        EXPECT_EQ(f.origin->ranges.size(), std::size_t(c.requests)) << c.name;
        for (const std::string& range : f.origin->ranges) EXPECT_EQ(range, "bytes=24576-32767") << c.name;
        EXPECT_EQ(f.origin->acceptEncoding, "identity") << c.name;
        EXPECT_LE(f.origin->bodySent.load(), c.sentAtMost) << c.name;
        EXPECT_EQ(int(f.delays.size()), c.ok ? c.requests - 1 : (c.retryable ? c.requests - 1 : 0)) << c.name;
        if (c.ok) {
            EXPECT_TRUE(f.holdsWanted()) << c.name;
            EXPECT_EQ(f.sink.delivered, (std::vector<std::size_t>{0, 1})) << c.name;
            EXPECT_EQ(r->planned, std::int64_t(asked)) << c.name;
            EXPECT_EQ(r->requests, c.requests) << c.name;
            continue;
        }
        if (r) continue;
        EXPECT_TRUE(r.error().is(*c.kind)) << c.name << ": " << r.error().text();
        EXPECT_TRUE(r.error().is(errRangeFetch)) << c.name << ": " << r.error().text();
        EXPECT_EQ(isRetryable(r.error()), c.retryable) << c.name << ": " << r.error().text();
        EXPECT_EQ(r.error().is(base::errUpdateRejected), !c.retryable) << c.name << ": " << r.error().text();
        // A chunk reaches the sink only whole and matching: the changed one never.
        for (std::size_t i : f.sink.delivered) {
            const auto at = static_cast<std::size_t>(f.wanted[i].offset);
            EXPECT_EQ(f.sink.image.compare(at, kTile, published(), at, kTile), 0) << c.name << " " << i;
            if (c.kind == &errRangeDigest) {
                EXPECT_EQ(i, 0u) << c.name;
            }
        }
    }
}

TEST(RangeFetch, GapBytesAreDownloadedAndDropped) {
    Fixture f(tiles({10, 12, 13}));
    f.job.merge = {kTile, 1 << 20};
    auto r = f.fetch();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(f.origin->ranges, (std::vector<std::string>{"bytes=40960-57343"}));
    EXPECT_TRUE(f.holdsWanted());
    // The gap tile never reaches the file.
    EXPECT_EQ(f.sink.image.substr(11 * kTile, kTile), std::string(kTile, '\0'));
    EXPECT_EQ(r->planned, 4 * kTile);
    EXPECT_EQ(r->downloaded, 4 * kTile);
}

TEST(RangeFetch, ARetryAsksOnlyForTheChunksNotDelivered) {
    // One request for tiles 20..23; the connection drops inside tile 22.
    Fixture f(tiles({20, 21, 22, 23}));
    f.origin->misdeeds = {{.dropAfter = 2 * kTile + 1000}};
    auto r = f.fetch();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(f.origin->ranges, (std::vector<std::string>{base::format("bytes=%d-%d", 20 * kTile, 24 * kTile - 1),
                                                          base::format("bytes=%d-%d", 22 * kTile, 24 * kTile - 1)}));
    EXPECT_EQ(f.sink.delivered, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_TRUE(f.holdsWanted());
    EXPECT_EQ(f.delays, (std::vector<int>{0}));
    // The bytes of tile 22 that came twice count once towards progress.
    EXPECT_EQ(r->planned, 4 * kTile);
    EXPECT_GT(r->downloaded, r->planned);
    ASSERT_FALSE(f.reports.empty());
    EXPECT_EQ(f.reports.back(), r->planned);
    for (std::size_t i = 1; i < f.reports.size(); ++i) EXPECT_LT(f.reports[i - 1], f.reports[i]);
    EXPECT_GT(f.pulses.load(), 0);
}

TEST(RangeFetch, ProgressCountsThePlannedBytes) {
    // Scattered tiles in three requests, with a gap inside one of them.
    Fixture f(tiles({1, 3, 30, 50, 51}));
    f.job.merge = {kTile, 1 << 20};
    f.job.workers = 3;
    auto r = f.fetch();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->planned, 6 * kTile);
    EXPECT_EQ(r->downloaded, r->planned);
    EXPECT_EQ(r->requests, 3);
    ASSERT_FALSE(f.reports.empty());
    EXPECT_EQ(f.reports.back(), r->planned);
    for (std::size_t i = 1; i < f.reports.size(); ++i) EXPECT_LT(f.reports[i - 1], f.reports[i]);
    EXPECT_FALSE(f.sink.overlapped);
}

TEST(RangeFetch, RequestsRunInParallelUpToTheWorkerCount) {
    struct Case {
        int workers;
        std::vector<rangeChunk> chunks;
        int inFlight;
    } cases[] = {
        {4, tiles({0, 8, 16, 24, 32, 40, 48, 56}), 4},
        {0, tiles({0, 4, 8, 12, 16, 20, 24, 28, 32, 36}), kRangeWorkersMax},
        {20, tiles({0, 4, 8, 12, 16, 20, 24, 28, 32, 36}), kRangeWorkersMax},
        {8, tiles({0, 8, 16}), 3},
        {-3, tiles({0, 8, 16}), 1},
    };
    for (const Case& c : cases) {
        Fixture f(c.chunks);
        f.job.merge = {0, 1 << 20};
        f.job.workers = c.workers;
        // Every request waits until this many are in flight together.
        f.origin->rendezvous = c.inFlight;
        auto r = f.fetch();
        ASSERT_TRUE(r) << c.workers << ": " << r.error().text();
        EXPECT_EQ(f.origin->maxInFlight, c.inFlight) << c.workers;
        EXPECT_EQ(f.origin->ranges.size(), c.chunks.size()) << c.workers;
        EXPECT_TRUE(f.holdsWanted()) << c.workers;
        EXPECT_FALSE(f.sink.overlapped) << c.workers;
        EXPECT_EQ(f.reports.back(), r->planned) << c.workers;
    }
}

TEST(RangeFetch, CancellationStopsTheFetch) {
    Fixture f(tiles({0, 8, 16, 24, 32, 40, 48, 56}));
    auto scope = base::withCancel(base::Context::background());
    f.sink.cancel = scope.cancel;
    f.sink.cancelAfter = 2;
    f.job.workers = 2;
    auto r = f.fetch(scope.ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::errCanceled)) << r.error().text();
    EXPECT_FALSE(r.error().is(errRangeFetch)) << r.error().text();
    EXPECT_LT(f.origin->ranges.size(), 8u);
    EXPECT_TRUE(f.delays.empty());

    // Already ended: nothing is asked for.
    Fixture g(tiles({0, 8}));
    auto ended = base::withCancel(base::Context::background());
    ended.cancel();
    auto none = g.fetch(ended.ctx);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(base::errCanceled)) << none.error().text();
    EXPECT_TRUE(g.origin->ranges.empty());
}

TEST(RangeFetch, TheSinksErrorEndsTheFetchUnchanged) {
    const base::Error full = base::Error::make("disco lleno de prueba");
    Fixture f(tiles({0, 8, 16}));
    f.sink.failWith = full;
    auto r = f.fetch();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().sameAs(full)) << r.error().text();
    EXPECT_EQ(f.origin->ranges.size(), 1u);
    EXPECT_TRUE(f.delays.empty());
}

class StringReader final : public Reader {
public:
    explicit StringReader(std::string s) : s_(std::move(s)) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min(buf.size(), s_.size() - at_);
        std::copy_n(s_.data() + at_, n, reinterpret_cast<char*>(buf.data()));
        at_ += n;
        return n;
    }

private:
    std::string s_;
    std::size_t at_ = 0;
};

TEST(RangeFetch, AnInterruptedFileResumesWithoutFetchingAChunkTwice) {
    const std::vector<rangeChunk> wanted = tiles({2, 3, 9, 10, 11, 40, 41, 60});
    // The first fetch ends (the connection drops for good) after tiles 2, 3
    // and 9 reached the file.
    Fixture first(wanted);
    first.job.merge = {0, 1 << 20};
    first.origin->misdeeds = {{}, {.dropAfter = kTile + 10}, {.dropAfter = 10}, {.dropAfter = 10}, {.dropAfter = 10}};
    ASSERT_FALSE(first.fetch());
    ASSERT_EQ(first.sink.delivered, (std::vector<std::size_t>{0, 1, 2}));

    // What is on disk: the image, with tile 3's bytes damaged since, and cut
    // inside tile 60.
    std::string disk = first.sink.image;
    disk[3 * kTile + 7] ^= 1;
    disk.resize(60 * kTile + 100);
    StringReader reader(disk);
    auto held = heldChunks(base::Context::background(), wanted, reader);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(*held, (std::vector<bool>{true, false, true, false, false, false, false, false}));

    Fixture second(wanted);
    second.job.merge = {0, 1 << 20};
    second.job.done = *held;
    second.sink.image = disk;
    second.sink.image.resize(published().size());
    auto r = second.fetch();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(second.holdsWanted());
    EXPECT_EQ(second.sink.delivered, (std::vector<std::size_t>{1, 3, 4, 5, 6, 7}));
    // No range touches a chunk that was held.
    for (const std::string& range : second.origin->ranges) {
        long long a = 0, b = 0;
        ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b), 2) << range;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (!(*held)[i]) continue;
            EXPECT_TRUE(b < wanted[i].offset || a >= wanted[i].offset + wanted[i].length) << range << " " << i;
        }
    }
    EXPECT_EQ(second.origin->ranges.size(), 4u);
    EXPECT_EQ(r->planned, 6 * kTile);
    EXPECT_EQ(r->downloaded, 6 * kTile);
    EXPECT_EQ(second.reports.back(), 6 * kTile);
}

TEST(RangeFetch, HeldChunksOfAnEmptyOrCanceledRead) {
    const std::vector<rangeChunk> wanted = tiles({0, 1});
    StringReader empty("");
    auto none = heldChunks(base::Context::background(), wanted, empty);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, (std::vector<bool>{false, false}));

    StringReader whole(published());
    auto ended = base::withCancel(base::Context::background());
    ended.cancel();
    auto canceled = heldChunks(ended.ctx, wanted, whole);
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(canceled.error().is(base::errCanceled)) << canceled.error().text();

    StringReader again(published());
    auto bad = heldChunks(base::Context::background(), tiles({1, 0}), again);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(errRangePlan)) << bad.error().text();
}

}  // namespace
}  // namespace orvelplan
