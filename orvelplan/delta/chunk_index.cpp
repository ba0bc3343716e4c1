#include "orvelplan/delta/chunk_index.h"

#include <cstring>
#include <thread>

#include "base/shared_errors.h"

namespace orvelplan {

using base::errUpdateRejected;

namespace {

constexpr std::int64_t kFileMax = std::int64_t{8} << 30;
constexpr std::size_t kBlock = 32u << 20;

void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t getLE(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::string encodeChunkIndex(const chunkIndex& index) {
    std::string out;
    out.reserve(kChunkIndexHeader + kChunkIndexEntry * index.chunks.size());
    out.append(kChunkIndexMagic);
    putU32(out, index.params.min);
    putU32(out, index.params.avg);
    putU32(out, index.params.max);
    putU32(out, static_cast<std::uint32_t>(index.chunks.size()));
    putU64(out, static_cast<std::uint64_t>(index.size));
    out.append(reinterpret_cast<const char*>(index.file.data()), index.file.size());
    for (const chunkEntry& c : index.chunks) {
        putU32(out, c.length);
        out.append(reinterpret_cast<const char*>(c.sha256.data()), c.sha256.size());
    }
    return out;
}

base::Result<chunkIndex> decodeChunkIndex(std::string_view bytes) {
    if (bytes.size() < kChunkIndexHeader || bytes.substr(0, kChunkIndexMagic.size()) != kChunkIndexMagic) {
        return base::fail(errUpdateRejected);
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    chunkIndex idx;
    idx.params.min = static_cast<std::uint32_t>(getLE(p + 8, 4));
    idx.params.avg = static_cast<std::uint32_t>(getLE(p + 12, 4));
    idx.params.max = static_cast<std::uint32_t>(getLE(p + 16, 4));
    const std::uint64_t count = getLE(p + 20, 4);
    const std::uint64_t size = getLE(p + 24, 8);
    if (!validChunkParams(idx.params) || size < 1 || size > static_cast<std::uint64_t>(kFileMax)) {
        return base::fail(errUpdateRejected);
    }
    // Every chunk but the last is at least min long.
    if (count < 1 || count > (size - 1) / idx.params.min + 1) return base::fail(errUpdateRejected);
    if (bytes.size() != kChunkIndexHeader + kChunkIndexEntry * count) return base::fail(errUpdateRejected);
    idx.size = static_cast<std::int64_t>(size);
    std::memcpy(idx.file.data(), p + 32, idx.file.size());
    idx.chunks.resize(count);
    std::uint64_t total = 0;
    const std::uint8_t* e = p + kChunkIndexHeader;
    for (std::uint64_t i = 0; i < count; ++i, e += kChunkIndexEntry) {
        chunkEntry& c = idx.chunks[i];
        c.length = static_cast<std::uint32_t>(getLE(e, 4));
        const bool last = i + 1 == count;
        if (c.length > idx.params.max || c.length < (last ? 1u : idx.params.min)) return base::fail(errUpdateRejected);
        total += c.length;
        std::memcpy(c.sha256.data(), e + 4, c.sha256.size());
    }
    if (total != size) return base::fail(errUpdateRejected);
    return idx;
}

namespace {

// One block read from the source: the unfinished chunk carried over from the
// block before, then new bytes.
struct block {
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
    std::vector<std::pair<std::size_t, std::uint32_t>> cuts;  // offset, length of each whole chunk
    std::size_t fresh = 0;                                    // where the new bytes start
};

// Fills b after its carried bytes; false at the end of the stream.
base::Result<bool> fill(Reader& source, block& b) {
    while (b.used < b.bytes.size()) {
        auto n = source.read(std::span<std::uint8_t>(b.bytes.data() + b.used, b.bytes.size() - b.used));
        if (!n) return base::fail(n.error());
        if (*n == 0) return false;
        b.used += *n;
    }
    return true;
}

}  // namespace

base::Result<chunkIndex> buildChunkIndex(Reader& source, const chunkParams& params) {
    chunkIndex idx;
    idx.params = params;
    block blocks[2];
    for (block& b : blocks) b.bytes.resize(kBlock + params.max);
    Sha256 whole;
    std::uint64_t total = 0;
    std::size_t carry = 0;
    std::thread chunkHasher, fileHasher;
    std::vector<chunkEntry>* out = &idx.chunks;
    const auto settle = [&] {
        if (chunkHasher.joinable()) chunkHasher.join();
        if (fileHasher.joinable()) fileHasher.join();
    };
    for (int k = 0;; k ^= 1) {
        block& b = blocks[k];
        block& prev = blocks[k ^ 1];
        // The chunk left unfinished in the previous block starts this one.
        if (carry > 0) std::memcpy(b.bytes.data(), prev.bytes.data() + prev.used - carry, carry);
        b.used = carry;
        b.fresh = carry;
        b.bytes.resize(carry + kBlock);
        auto more = fill(source, b);
        if (!more) {
            settle();
            return base::fail(more.error());
        }
        total += b.used - carry;
        if (total > static_cast<std::uint64_t>(kFileMax)) {
            settle();
            return base::fail(errUpdateRejected);
        }
        b.cuts.clear();
        std::size_t pos = 0;
        while (pos < b.used && (!*more ? true : b.used - pos >= params.max)) {
            const std::size_t n =
                chunkLength(std::span<const std::uint8_t>(b.bytes.data() + pos, b.used - pos), params);
            b.cuts.emplace_back(pos, static_cast<std::uint32_t>(n));
            pos += n;
        }
        carry = b.used - pos;
        // The previous block's hashers must be done before this block's start
        // (the file hash runs in order; the buffer they read is reused next).
        settle();
        chunkHasher = std::thread([&b, out] {
            for (const auto& [off, len] : b.cuts) {
                out->push_back(chunkEntry{len, sha256(std::span<const std::uint8_t>(b.bytes.data() + off, len))});
            }
        });
        fileHasher = std::thread([&b, &whole] {
            whole.update(std::string_view(reinterpret_cast<const char*>(b.bytes.data() + b.fresh), b.used - b.fresh));
        });
        if (!*more) break;
    }
    settle();
    if (total == 0) return base::fail(errUpdateRejected);
    idx.size = static_cast<std::int64_t>(total);
    idx.file = whole.finish();
    return idx;
}

}  // namespace orvelplan
