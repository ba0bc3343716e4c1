#include "orvelplan/delta/chunker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/delta/chunk_index.h"

namespace orvelplan {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng() >> 56);
    return b;
}

std::vector<std::size_t> cuts(const Bytes& b, const chunkParams& p) {
    std::vector<std::size_t> out;
    for (std::size_t pos = 0; pos < b.size();) {
        const std::size_t n = chunkLength(std::span<const std::uint8_t>(b.data() + pos, b.size() - pos), p);
        out.push_back(n);
        pos += n;
    }
    return out;
}

TEST(Chunker, GearTableIsItsDerivation) {
    for (int i = 0; i < 256; ++i) {
        std::string seed = "orvel-gear";
        seed.push_back(static_cast<char>(i));
        const Digest d = sha256(seed);
        std::uint64_t want = 0;
        for (int k = 7; k >= 0; --k) want = (want << 8) | d[static_cast<std::size_t>(k)];
        EXPECT_EQ(kGear[static_cast<std::size_t>(i)], want) << i;
    }
}

TEST(Chunker, ValidParams) {
    struct Case {
        const char* name;
        chunkParams p;
        bool ok;
    } cases[] = {
        {"publisher", kChunkParams, true},
        {"at the bounds", {kChunkFloor, kChunkFloor + 1, kChunkFloor * kChunkSpread}, true},
        {"min below floor", {kChunkFloor - 1, 64u << 10, 128u << 10}, false},
        {"min = avg", {64u << 10, 64u << 10, 128u << 10}, false},
        {"avg = max", {16u << 10, 64u << 10, 64u << 10}, false},
        {"max above ceiling", {1u << 20, 2u << 20, kChunkCeiling + 1}, false},
        {"max at ceiling", {1u << 20, 2u << 20, kChunkCeiling}, true},
        {"max beyond 64 min", {kChunkFloor, kChunkFloor + 1, kChunkFloor * kChunkSpread + 1}, false},
        {"zero", {0, 0, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(validChunkParams(c.p), c.ok) << c.name;
}

TEST(Chunker, LengthsStayWithinTheParameters) {
    const Bytes b = randomBytes(6u << 20, 1);
    const auto lengths = cuts(b, kChunkParams);
    ASSERT_GT(lengths.size(), 20u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (i + 1 < lengths.size()) {
            EXPECT_GE(lengths[i], kChunkParams.min) << i;
        }
        EXPECT_LE(lengths[i], kChunkParams.max) << i;
        total += lengths[i];
    }
    EXPECT_EQ(total, b.size());
    // Normalized: the mean lies near the average, not near min or max.
    const double mean = static_cast<double>(total) / static_cast<double>(lengths.size());
    EXPECT_GT(mean, kChunkParams.avg * 0.8);
    EXPECT_LT(mean, kChunkParams.avg * 1.5);
}

TEST(Chunker, DataWithoutCutPointsIsCutAtMax) {
    const Bytes zeros((3u * kChunkParams.max) + 1000, 0);
    const auto lengths = cuts(zeros, kChunkParams);
    EXPECT_EQ(lengths, (std::vector<std::size_t>{kChunkParams.max, kChunkParams.max, kChunkParams.max, 1000}));
    const Bytes small(kChunkParams.min - 1, 7);
    EXPECT_EQ(cuts(small, kChunkParams), std::vector<std::size_t>{small.size()});
}

// The cuts are part of every published index: a launcher chunks its old files
// and must find the publisher's chunks. These lengths were made by the first
// version of the chunker and must never change.
TEST(Chunker, CutsAreStable) {
    const Bytes b = randomBytes(1u << 20, 2026);
    const auto lengths = cuts(b, kChunkParams);
    EXPECT_EQ(lengths,
              (std::vector<std::size_t>{107041, 133424, 102920, 111152, 107557, 98387, 170998, 111225, 105872}));
}

TEST(Chunker, AnInsertionChangesOnlyTheChunksNearIt) {
    const Bytes before = randomBytes(8u << 20, 3);
    Bytes after = before;
    const Bytes inserted = randomBytes(100, 4);
    after.insert(after.begin() + (3u << 20), inserted.begin(), inserted.end());
    const auto hashes = [](const Bytes& b) {
        std::vector<std::string> out;
        std::size_t pos = 0;
        for (std::size_t n : cuts(b, kChunkParams)) {
            const Digest d = sha256(std::span<const std::uint8_t>(b.data() + pos, n));
            out.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
            pos += n;
        }
        return out;
    };
    const auto old = hashes(before);
    const std::unordered_set<std::string> have(old.begin(), old.end());
    std::size_t fresh = 0;
    const auto lengths = cuts(after, kChunkParams);
    const auto next = hashes(after);
    for (std::size_t i = 0; i < next.size(); ++i) {
        if (!have.contains(next[i])) fresh += lengths[i];
    }
    EXPECT_GT(fresh, 0u);
    EXPECT_LE(fresh, 2u * kChunkParams.max);
}

}  // namespace
}  // namespace orvelplan
