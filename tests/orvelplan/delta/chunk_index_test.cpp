#include "orvelplan/delta/chunk_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "base/shared_errors.h"

namespace orvelplan {
namespace {

using base::errUpdateRejected;

std::string randomText(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() >> 56);
    return s;
}

// Hands out the text in uneven pieces, or fails once it has handed out failAt bytes.
class piecesReader final : public Reader {
public:
    explicit piecesReader(std::string_view s, std::size_t failAt = std::string::npos) : s_(s), failAt_(failAt) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (pos_ >= failAt_) return base::fail(base::Error::make("lectura fallida"));
        const std::size_t step = 1 + (pos_ * 7919 + 13) % 300000;
        const std::size_t n = std::min({buf.size(), step, s_.size() - pos_});
        std::memcpy(buf.data(), s_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string_view s_;
    std::size_t failAt_;
    std::size_t pos_ = 0;
};

// The index made the simple way: the whole text in memory.
chunkIndex direct(std::string_view s, const chunkParams& p) {
    chunkIndex idx;
    idx.params = p;
    idx.size = static_cast<std::int64_t>(s.size());
    idx.file = sha256(s);
    const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t n = chunkLength(std::span<const std::uint8_t>(b + pos, s.size() - pos), p);
        idx.chunks.push_back({static_cast<std::uint32_t>(n), sha256(s.substr(pos, n))});
        pos += n;
    }
    return idx;
}

TEST(ChunkIndex, BuildsTheSameIndexFromAStream) {
    // Longer than two of the builder's blocks, so chunks are carried across them.
    const std::string text = randomText((70u << 20) + 12345, 5);
    piecesReader r(text);
    auto got = buildChunkIndex(r, kChunkParams);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == direct(text, kChunkParams));
    auto again = decodeChunkIndex(encodeChunkIndex(*got));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(*again == *got);
}

TEST(ChunkIndex, BuildRefusesEmptyAndFailingStreams) {
    piecesReader empty("");
    auto got = buildChunkIndex(empty, kChunkParams);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errUpdateRejected));
    // Past the first block, while its chunks are being hashed.
    const std::string text = randomText(40u << 20, 6);
    piecesReader failing(text, 35u << 20);
    got = buildChunkIndex(failing, kChunkParams);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "lectura fallida");
}

void putU32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

TEST(ChunkIndex, DecodeRefusesAnIndexThatBreaksTheLimits) {
    const chunkParams small{kChunkFloor, 4 * kChunkFloor, 16 * kChunkFloor};
    const std::string text = randomText(200000, 7);
    const chunkIndex base = direct(text, small);
    ASSERT_GE(base.chunks.size(), 4u);
    struct Case {
        const char* name;
        std::function<void(chunkIndex&)> bend;
        std::function<void(std::string&)> bytes;
        bool ok;
    } cases[] = {
        {"valid", {}, {}, true},
        {"one chunk shorter than min",
         [](chunkIndex& i) {
             i.size = 100;
             i.chunks = {{100, {}}};
         },
         {},
         true},
        {"last chunk of one byte",
         [](chunkIndex& i) {
             i.size += 1 - static_cast<std::int64_t>(i.chunks.back().length);
             i.chunks.back().length = 1;
         },
         {},
         true},
        {"magic", {}, [](std::string& s) { s[0] = 'O'; }, false},
        {"min below the floor", [](chunkIndex& i) { i.params.min = kChunkFloor - 1; }, {}, false},
        {"avg not above min", [](chunkIndex& i) { i.params.avg = i.params.min; }, {}, false},
        {"max above the ceiling", [](chunkIndex& i) { i.params.max = kChunkCeiling + 1; }, {}, false},
        {"max beyond 64 min", [](chunkIndex& i) { i.params.max = i.params.min * kChunkSpread + 1; }, {}, false},
        {"empty file",
         [](chunkIndex& i) {
             i.size = 0;
             i.chunks.clear();
         },
         {},
         false},
        {"file above 8 GiB", [](chunkIndex& i) { i.size = (std::int64_t{8} << 30) + 1; }, {}, false},
        {"no chunks", [](chunkIndex& i) { i.chunks.clear(); }, {}, false},
        {"more chunks than the size allows", {}, [](std::string& s) { putU32(s, 20, 0xffffffff); }, false},
        {"one entry missing", {}, [](std::string& s) { s.resize(s.size() - kChunkIndexEntry); }, false},
        {"one byte short", {}, [](std::string& s) { s.pop_back(); }, false},
        {"one byte more", {}, [](std::string& s) { s.push_back('\0'); }, false},
        {"header only", {}, [](std::string& s) { s.resize(kChunkIndexHeader); }, false},
        {"shorter than a header", {}, [](std::string& s) { s.resize(kChunkIndexHeader - 1); }, false},
        {"a chunk below min",
         [](chunkIndex& i) {
             // The same total: the bytes move to the next chunk, which stays below max.
             const std::uint32_t moved = i.chunks[0].length - (i.params.min - 1);
             i.chunks[0].length -= moved;
             i.chunks[1].length += moved;
             ASSERT_LE(i.chunks[1].length, i.params.max);
         },
         {},
         false},
        {"a chunk above max",
         [](chunkIndex& i) {
             const std::uint32_t moved = i.chunks[1].length;
             i.chunks[0].length += moved;
             i.chunks.erase(i.chunks.begin() + 1);
             i.chunks[0].length = std::max(i.chunks[0].length, i.params.max + 1);
             std::int64_t total = 0;
             for (const auto& c : i.chunks) total += c.length;
             i.size = total;
         },
         {},
         false},
        {"last chunk empty",
         [](chunkIndex& i) {
             i.chunks.push_back({0, {}});
         },
         {},
         false},
        {"lengths short of the size", [](chunkIndex& i) { i.size += 1; }, {}, false},
        {"lengths beyond the size", [](chunkIndex& i) { i.size -= 1; }, {}, false},
    };
    for (const Case& c : cases) {
        chunkIndex idx = base;
        if (c.bend) c.bend(idx);
        std::string bytes = encodeChunkIndex(idx);
        if (c.bytes) c.bytes(bytes);
        auto got = decodeChunkIndex(bytes);
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (got) {
            EXPECT_TRUE(*got == idx) << c.name;
        } else {
            EXPECT_TRUE(got.error().is(errUpdateRejected)) << c.name;
        }
    }
}

}  // namespace
}  // namespace orvelplan
