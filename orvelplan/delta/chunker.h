// Content-defined chunking: cut points chosen by the bytes themselves with a
// rolling "gear" hash, so an insertion moves only the cuts near it and every
// chunk after them is found again unchanged. Normalized chunking: below the
// average length a cut is four times less likely than the plain rate, above
// it four times more likely, which keeps lengths close to the average.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvelplan {

// The three lengths that, with the gear table and the rule above, decide
// every cut. Carried in each chunk index so that a reader chunks its own
// files exactly as the publisher did.
struct chunkParams {
    std::uint32_t min = 0;  // no cut before this length (except at the end of the data)
    std::uint32_t avg = 0;  // where the cut rate rises
    std::uint32_t max = 0;  // always a cut here

    bool operator==(const chunkParams&) const = default;
};

// Fixed bounds any chunk index must respect: kChunkFloor <= min < avg < max
// <= kChunkCeiling, max <= 64 * min. The floor bounds the count of chunks of
// a file (and so an index's size); the ceiling, the memory of a reader.
inline constexpr std::uint32_t kChunkFloor = 4096;
inline constexpr std::uint32_t kChunkCeiling = 8u << 20;
inline constexpr std::uint32_t kChunkSpread = 64;

// What the publisher uses (measured on a 2 GiB file: see delta/README.md).
inline constexpr chunkParams kChunkParams{24u << 10, 96u << 10, 384u << 10};

[[nodiscard]] bool validChunkParams(const chunkParams& p);

// 256 constants: the first 8 bytes (little-endian) of SHA-256 of
// "orvel-gear" followed by the byte value. Fixed for good: changing one
// changes every cut.
extern const std::array<std::uint64_t, 256> kGear;

// The length of the chunk that starts at data[0]. data holds everything up
// to the end of the stream or at least p.max bytes; the result is at most
// min(data.size(), p.max) and below p.min only when data is shorter.
// p must be valid.
[[nodiscard]] std::size_t chunkLength(std::span<const std::uint8_t> data, const chunkParams& p);

}  // namespace orvelplan
