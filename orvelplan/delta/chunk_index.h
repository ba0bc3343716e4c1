// The chunk index of one file: the chunking parameters and, for each chunk in
// order, its length and SHA-256 (offsets follow from the lengths: the chunks
// tile the file). Published as a binary object named by its own SHA-256:
//
//   magic   8 bytes  "orvchk1" and a NUL byte
//   min, avg, max    3 x u32 little-endian (chunkParams)
//   count            u32 little-endian, the number of chunks
//   size             u64 little-endian, the file's length
//   file             32 bytes, SHA-256 of the whole file
//   count x { length: u32 little-endian, sha256: 32 bytes }
//
// 36 bytes a chunk: about 360 KiB for a 1 GiB file at the publisher's
// parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/delta/chunker.h"
#include "orvelplan/store/io.h"

namespace orvelplan {

inline constexpr std::size_t kChunkIndexHeader = 64;
inline constexpr std::size_t kChunkIndexEntry = 36;
inline constexpr std::string_view kChunkIndexMagic{"orvchk1\0", 8};

// The largest index a file of size bytes can have (1 to 8 GiB): every chunk
// but the last at least the floor. What a reader downloads for an index is
// bounded by this, so by the file's own size (under 0.9 % of it).
[[nodiscard]] constexpr std::int64_t largestChunkIndex(std::int64_t size) {
    return static_cast<std::int64_t>(kChunkIndexHeader) +
           static_cast<std::int64_t>(kChunkIndexEntry) * ((size - 1) / kChunkFloor + 1);
}

// The largest index of all: a file of the largest catalog size.
inline constexpr std::int64_t kChunkIndexMax = largestChunkIndex(std::int64_t{8} << 30);

struct chunkEntry {
    std::uint32_t length = 0;
    Digest sha256{};
    bool operator==(const chunkEntry&) const = default;
};

struct chunkIndex {
    chunkParams params;
    std::int64_t size = 0;  // of the file
    Digest file{};          // SHA-256 of the file
    std::vector<chunkEntry> chunks;
    bool operator==(const chunkIndex&) const = default;
};

// The object's bytes; index must be one decodeChunkIndex accepts.
[[nodiscard]] std::string encodeChunkIndex(const chunkIndex& index);

// The index of an object, refused (base::errUpdateRejected) unless: the magic
// matches; the parameters are valid (validChunkParams); the file is 1 byte to
// 8 GiB; the count is at least 1 and at most what the file's size allows
// (every chunk but the last at least min); the object holds exactly that many
// entries; every length is from min to max, the last one from 1 to max; and
// the lengths add up to the file's size. Work and memory are bounded by the
// object's own size.
[[nodiscard]] base::Result<chunkIndex> decodeChunkIndex(std::string_view bytes);

// Chunks source to its end with params (which must be valid) and hashes every
// chunk and the whole stream. Streams through a few blocks of memory, never
// the whole file; the chunk hashes and the file's hash are computed on two
// helper threads while the next block is read and cut. A stream longer than
// 8 GiB is refused (base::errUpdateRejected), an empty one too; read failures
// are returned as they are.
[[nodiscard]] base::Result<chunkIndex> buildChunkIndex(Reader& source, const chunkParams& params);

}  // namespace orvelplan
