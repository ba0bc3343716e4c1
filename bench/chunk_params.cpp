// Chooses the chunking parameters: on a generated incompressible file (2 GiB
// by default) it simulates four changes and counts what a launcher holding
// the old file would download to patch it: the signed patch map, the new
// chunk index, and every chunk of the new file whose SHA-256 is not among the
// old file's chunks. Goals: (a) 4 KiB overwritten in the middle, (b) 4 KiB
// inserted at a third, (d) the file moved to another path with one 4 KiB
// edit: each at most 1 MiB; (c) 100 scattered 4 KiB overwrites: at most
// 16 MiB. A second table shows, at the publisher's parameters, what one
// 4 KiB overwrite costs for smaller files (the threshold above which files
// get an index).
//
//   bench_chunk_params [MiB]
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/encoding.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/delta/chunk_index.h"
#include "orvelplan/delta/patch_map.h"

namespace {

using namespace orvelplan;
using Bytes = std::vector<std::uint8_t>;

// Reads pieces of memory one after the other.
class piecesReader final : public Reader {
public:
    explicit piecesReader(std::vector<std::span<const std::uint8_t>> pieces) : pieces_(std::move(pieces)) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        while (i_ < pieces_.size() && at_ == pieces_[i_].size()) {
            ++i_;
            at_ = 0;
        }
        if (i_ == pieces_.size()) return std::size_t{0};
        const std::size_t n = std::min(buf.size(), pieces_[i_].size() - at_);
        std::memcpy(buf.data(), pieces_[i_].data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::vector<std::span<const std::uint8_t>> pieces_;
    std::size_t i_ = 0, at_ = 0;
};

Bytes randomBytes(std::size_t n, std::uint64_t seed) {
    Bytes b(n + 8);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(b.data() + i, &v, 8);
    }
    b.resize(n);
    return b;
}

std::string key(const Digest& d) {
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The signed map of one file, as the publisher would write it.
std::size_t mapSize(const SigningKey& sk, const chunkIndex& idx) {
    patchMap m;
    m.schema = 1;
    m.channel = "orvel";
    m.anchor = {12345, std::string(64, 'a')};
    m.expires_at = 1800000000;
    const std::string bytes = encodeChunkIndex(idx);
    const std::string sha = sha256Hex(bytes);
    m.indexes.push_back({base::hexEncode(idx.file), "https://cdn.example.com/chunks/" + sha,
                         static_cast<std::int64_t>(bytes.size()), sha});
    auto payload = json(m);
    auto env = makeEnvelope(kPatchMapTag, payload ? *payload : std::string(), sk);
    return env ? env->size() : 0;
}

struct cost {
    std::size_t chunks = 0;  // bytes of chunks to download
    std::size_t index = 0;   // the new index object
    std::size_t map = 0;     // the signed map
    std::size_t total() const { return chunks + index + map; }
};

chunkIndex indexOf(std::vector<std::span<const std::uint8_t>> pieces, const chunkParams& p) {
    piecesReader r(std::move(pieces));
    auto idx = buildChunkIndex(r, p);
    if (!idx) {
        std::fprintf(stderr, "chunking failed: %s\n", idx.error().text().c_str());
        std::exit(1);
    }
    return std::move(*idx);
}

cost patchCost(const std::unordered_set<std::string>& have, const chunkIndex& next, const SigningKey& sk) {
    cost c;
    std::unordered_set<std::string> fetched;
    for (const chunkEntry& e : next.chunks) {
        const std::string k = key(e.sha256);
        if (!have.contains(k) && fetched.insert(k).second) c.chunks += e.length;
    }
    c.index = encodeChunkIndex(next).size();
    c.map = mapSize(sk, next);
    return c;
}

std::unordered_set<std::string> chunkSet(const chunkIndex& idx) {
    std::unordered_set<std::string> s;
    for (const chunkEntry& e : idx.chunks) s.insert(key(e.sha256));
    return s;
}

double kib(std::size_t n) {
    return static_cast<double>(n) / 1024.0;
}

// A file with 4 KiB overwritten at each of the offsets (sorted, apart).
std::vector<std::span<const std::uint8_t>> overwritten(const Bytes& file, const std::vector<std::size_t>& at,
                                                       const Bytes& patch) {
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t pos = 0;
    for (std::size_t off : at) {
        pieces.emplace_back(file.data() + pos, off - pos);
        pieces.emplace_back(patch.data(), 4096);
        pos = off + 4096;
    }
    pieces.emplace_back(file.data() + pos, file.size() - pos);
    return pieces;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const std::size_t size = mib << 20;
    auto sk = SigningKey::generate();
    if (!sk) return 1;
    const Bytes file = randomBytes(size, 1);
    const Bytes patch = randomBytes(4096, 2);
    std::mt19937_64 rng(3);
    std::vector<std::size_t> scattered;
    for (int i = 0; i < 100; ++i)
        scattered.push_back(static_cast<std::size_t>(rng() % (size / 100 - 4096)) + i * (size / 100));

    const chunkParams candidates[] = {
        {16u << 10, 64u << 10, 256u << 10},  {24u << 10, 96u << 10, 384u << 10},   {48u << 10, 96u << 10, 384u << 10},
        {32u << 10, 128u << 10, 512u << 10}, {64u << 10, 256u << 10, 1024u << 10},
    };
    std::printf("file: %zu MiB of random bytes; costs in KiB (chunks + index + signed map)\n", mib);
    std::printf("%-22s %7s %9s %9s %9s | %-26s %-26s %-26s %-26s\n", "min/avg/max KiB", "chunks", "mean KiB",
                "index KiB", "json KiB", "(a) overwrite middle", "(b) insert at a third", "(c) 100 overwrites",
                "(d) moved + 1 edit");
    for (const chunkParams& p : candidates) {
        const chunkIndex old = indexOf({{file.data(), file.size()}}, p);
        const auto have = chunkSet(old);
        // JSON with hex digests, the other encoding considered.
        std::size_t jsonBytes = 0;
        for (const chunkEntry& e : old.chunks)
            jsonBytes += std::snprintf(nullptr, 0, "{\"length\":%u,\"sha256\":\"\"},", e.length) + 64;
        const cost a = patchCost(have, indexOf(overwritten(file, {size / 2}, patch), p), *sk);
        const std::size_t third = size / 3;
        const cost b = patchCost(
            have, indexOf({{file.data(), third}, {patch.data(), 4096}, {file.data() + third, size - third}}, p), *sk);
        const cost c = patchCost(have, indexOf(overwritten(file, scattered, patch), p), *sk);
        const cost d = patchCost(have, indexOf(overwritten(file, {size / 5 + 12345}, patch), p), *sk);
        char name[64];
        std::snprintf(name, sizeof name, "%u/%u/%u", p.min >> 10, p.avg >> 10, p.max >> 10);
        auto cell = [](const cost& x, std::size_t goal) {
            static char buf[8][64];
            static int n = 0;
            char* s = buf[n++ % 8];
            std::snprintf(s, 64, "%.0f+%.0f+%.1f=%.0f %s", kib(x.chunks), kib(x.index), kib(x.map), kib(x.total()),
                          x.total() <= goal ? "ok" : "OVER");
            return s;
        };
        std::printf("%-22s %7zu %9.1f %9.1f %9.1f | %-26s %-26s %-26s %-26s\n", name, old.chunks.size(),
                    kib(size) / static_cast<double>(old.chunks.size()), kib(encodeChunkIndex(old).size()),
                    kib(jsonBytes), cell(a, 1u << 20), cell(b, 1u << 20), cell(c, 16u << 20), cell(d, 1u << 20));
    }

    std::printf("\nthreshold: one 4 KiB overwrite in the middle at %u/%u/%u KiB\n", kChunkParams.min >> 10,
                kChunkParams.avg >> 10, kChunkParams.max >> 10);
    std::printf("%-10s %12s %12s %8s\n", "file MiB", "whole KiB", "patch KiB", "ratio");
    for (std::size_t m : {1, 2, 4, 8, 16, 64}) {
        const std::size_t n = m << 20;
        const std::span<const std::uint8_t> small(file.data(), n);
        const auto have = chunkSet(indexOf({small}, kChunkParams));
        const cost x = patchCost(
            have,
            indexOf({{file.data(), n / 2}, {patch.data(), 4096}, {file.data() + n / 2 + 4096, n - n / 2 - 4096}},
                    kChunkParams),
            *sk);
        std::printf("%-10zu %12.0f %12.0f %7.1f%%\n", m, kib(n), kib(x.total()),
                    100.0 * static_cast<double>(x.total()) / static_cast<double>(n));
    }
    return 0;
}
