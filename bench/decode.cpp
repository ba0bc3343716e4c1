// Strict decoding of a full-size catalog payload (150,000 files) against RapidJSON's own DOM parse of the same bytes:
// time per decode, and the heap held at the peak of one decode. Also the whole verification of the same catalog in
// its signed envelope (base64, Ed25519, decoding and every catalog rule).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/catalog/update.h"

namespace {

// Live and peak heap bytes, counted as malloc's usable sizes of every block taken through operator new or the
// DOM's allocator. The benchmark runs on one thread; the atomics only keep the counting well defined.
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void count(void* p) {
    if (!p) return;
    std::int64_t live = liveBytes.load(std::memory_order_relaxed) + static_cast<std::int64_t>(malloc_usable_size(p));
    liveBytes.store(live, std::memory_order_relaxed);
    if (live > peakBytes.load(std::memory_order_relaxed)) peakBytes.store(live, std::memory_order_relaxed);
}

void uncount(void* p) {
    if (!p) return;
    liveBytes.store(liveBytes.load(std::memory_order_relaxed) - static_cast<std::int64_t>(malloc_usable_size(p)),
                    std::memory_order_relaxed);
}

void* countedMalloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    count(p);
    return p;
}

void countedFree(void* p) {
    uncount(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = countedMalloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = countedMalloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return countedMalloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return countedMalloc(n);
}
void operator delete(void* p) noexcept {
    countedFree(p);
}
void operator delete[](void* p) noexcept {
    countedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
    countedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    countedFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    countedFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    countedFree(p);
}

namespace {

// RapidJSON's CrtAllocator with counting: the DOM takes its memory through malloc, not operator new.
struct CountingAllocator {
    static const bool kNeedFree = true;
    void* Malloc(std::size_t size) { return size ? countedMalloc(size) : nullptr; }
    void* Realloc(void* p, std::size_t, std::size_t newSize) {
        if (newSize == 0) {
            countedFree(p);
            return nullptr;
        }
        uncount(p);
        void* q = std::realloc(p, newSize);
        count(q ? q : p);
        return q;
    }
    static void Free(void* p) { countedFree(p); }
};

using Dom =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingAllocator>, CountingAllocator>;

using orvelplan::File;
using orvelplan::Manifest;

constexpr int kFiles = 150000;

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Manifest makeManifest() {
    Manifest m{1, "orvel", 1042, "quorin-2024.11.3", 15, 1731000000, 1733592000, {}};
    m.files.reserve(kFiles);
    std::uint64_t rng = 12345;
    char buf[128];
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < kFiles; ++i) {
        File f;
        std::snprintf(buf, sizeof buf, "quorin/data/pack%04d/file%06d.dat", i / 500, i);
        f.path = buf;
        f.url = "https://cdn.vuro.example/" + f.path;
        f.size = static_cast<std::int64_t>(splitmix(rng) % 400000);  // the release stays under 64 GiB
        for (int w = 0; w < 4; ++w) {
            std::uint64_t r = splitmix(rng);
            for (int k = 0; k < 16; ++k, r >>= 4) f.sha256.push_back(hex[r & 15]);
        }
        m.files.push_back(std::move(f));
    }
    return m;
}

const std::string& payload() {
    static const std::string bytes = [] {
        auto out = orvelplan::json(makeManifest());
        if (!out) std::abort();
        return *out;
    }();
    return bytes;
}

void decodeStrict(const std::string& bytes, Manifest& m) {
    if (orvelplan::decode(bytes, m)) std::abort();
}

void parseDom(const std::string& bytes, Dom& doc) {
    doc.Parse(bytes.data(), bytes.size());
    if (doc.HasParseError()) std::abort();
}

constexpr unsigned kStrictFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;

void parseDomStrictFlags(const std::string& bytes, Dom& doc) {
    doc.Parse<kStrictFlags>(bytes.data(), bytes.size());
    if (doc.HasParseError()) std::abort();
}

// Heap bytes held at the peak of one run of fn, above what was live before it.
template <class Fn>
std::int64_t peakOf(Fn fn) {
    const std::int64_t before = liveBytes.load();
    peakBytes.store(before);
    fn();
    return peakBytes.load() - before;
}

std::int64_t strictPeak() {
    return peakOf([] {
        Manifest m;
        decodeStrict(payload(), m);
    });
}

std::int64_t domPeak() {
    return peakOf([] {
        Dom doc;
        parseDom(payload(), doc);
    });
}

void setCounters(benchmark::State& state, std::int64_t peak) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload().size()));
    state.counters["payload_MiB"] = static_cast<double>(payload().size()) / (1 << 20);
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_per_payload"] = static_cast<double>(peak) / static_cast<double>(payload().size());
}

// The result is released outside the timed part: the figures compare decoding, not freeing.
void BM_StrictDecode(benchmark::State& state) {
    const std::string& bytes = payload();
    for (auto _ : state) {
        auto m = std::make_unique<Manifest>();
        decodeStrict(bytes, *m);
        benchmark::DoNotOptimize(m.get());
        state.PauseTiming();
        m.reset();
        state.ResumeTiming();
    }
    setCounters(state, strictPeak());
}

void BM_DomParse(benchmark::State& state) {
    const std::string& bytes = payload();
    for (auto _ : state) {
        auto doc = std::make_unique<Dom>();
        parseDom(bytes, *doc);
        benchmark::DoNotOptimize(doc.get());
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
    setCounters(state, domPeak());
}

// The DOM with the decoder's reader flags (UTF-8 validation, iterative): the parse cost both share.
void BM_DomParseStrictFlags(benchmark::State& state) {
    const std::string& bytes = payload();
    for (auto _ : state) {
        auto doc = std::make_unique<Dom>();
        parseDomStrictFlags(bytes, *doc);
        benchmark::DoNotOptimize(doc.get());
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
    setCounters(state, peakOf([] {
                    Dom doc;
                    parseDomStrictFlags(payload(), doc);
                }));
}

// Whole life of a result, freeing included.
void BM_StrictDecodeAndFree(benchmark::State& state) {
    for (auto _ : state) {
        Manifest m;
        decodeStrict(payload(), m);
        benchmark::DoNotOptimize(m.files.data());
    }
    setCounters(state, strictPeak());
}

void BM_DomParseAndFree(benchmark::State& state) {
    for (auto _ : state) {
        Dom doc;
        parseDom(payload(), doc);
        benchmark::DoNotOptimize(&doc);
    }
    setCounters(state, domPeak());
}

struct SignedCatalog {
    orvelplan::PublicKey key{};
    std::string envelope;
};

const SignedCatalog& signedCatalog() {
    static const SignedCatalog c = [] {
        SignedCatalog out;
        auto key = orvelplan::SigningKey::generate();
        if (!key) std::abort();
        out.key = key->publicKey();
        auto env = orvelplan::makeEnvelope(orvelplan::kCatalogTag, payload(), *key);
        if (!env) std::abort();
        out.envelope = std::move(*env);
        return out;
    }();
    return c;
}

const orvelplan::CatalogCheck kCheck{.now = 1731000100};

void verifySigned() {
    auto m = orvelplan::verifyCatalog(signedCatalog().envelope, signedCatalog().key, kCheck);
    if (!m || m->files.size() != kFiles) std::abort();
    benchmark::DoNotOptimize(m->files.data());
}

// Everything the engine does with a downloaded catalog before it trusts it.
void BM_VerifyCatalog(benchmark::State& state) {
    signedCatalog();
    for (auto _ : state) verifySigned();
    setCounters(state, peakOf(verifySigned));
    state.counters["envelope_MiB"] = static_cast<double>(signedCatalog().envelope.size()) / (1 << 20);
}

BENCHMARK(BM_StrictDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomParseStrictFlags)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictDecodeAndFree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomParseAndFree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyCatalog)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Manifest check;
    decodeStrict(payload(), check);
    if (!(check == makeManifest())) {
        std::fprintf(stderr, "decode: the payload did not decode to the manifest it was made from\n");
        return 1;
    }
    const double size = static_cast<double>(payload().size());
    const std::int64_t ours = strictPeak();
    const std::int64_t dom = domPeak();
    std::printf("payload: %zu bytes, %d files\n", payload().size(), kFiles);
    std::printf("peak heap of one decode: strict %" PRId64 " bytes (%.2fx payload), DOM %" PRId64
                " bytes (%.2fx payload), strict/DOM %.2f\n",
                ours, static_cast<double>(ours) / size, dom, static_cast<double>(dom) / size,
                static_cast<double>(ours) / static_cast<double>(dom));

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
