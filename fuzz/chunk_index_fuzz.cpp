// Arbitrary bytes as a chunk index object (decodeChunkIndex), and as data to cut (chunkLength). A refusal must be
// errUpdateRejected; an accepted index must keep every rule a launcher relies on to bound its work (valid
// parameters, chunks within them that tile the file exactly) and encode back to the very same bytes. A cut must
// stay within the parameters and the data.
//
// With FUZZ_WRITE_SEEDS=<folder> the target writes its seeds there (valid index objects) and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/shared_errors.h"
#include "orvelplan/delta/chunk_index.h"

namespace {

using namespace orvelplan;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "chunk index fuzz: %s\n", what);
    std::abort();
}

void decodeIndex(std::string_view bytes) {
    auto idx = decodeChunkIndex(bytes);
    if (!idx) {
        if (!idx.error().is(base::errUpdateRejected)) fault("a refusal that is not errUpdateRejected");
        return;
    }
    if (!validChunkParams(idx->params)) fault("invalid parameters accepted");
    if (idx->chunks.empty() || idx->size < 1) fault("an empty index accepted");
    std::int64_t total = 0;
    for (std::size_t i = 0; i < idx->chunks.size(); ++i) {
        const std::uint32_t n = idx->chunks[i].length;
        const bool last = i + 1 == idx->chunks.size();
        if (n > idx->params.max || n < (last ? 1u : idx->params.min)) fault("a chunk outside the parameters");
        total += n;
    }
    if (total != idx->size) fault("chunks that do not tile the file");
    if (encodeChunkIndex(*idx) != bytes) fault("an accepted index does not encode to its own bytes");
}

void cut(std::string_view bytes) {
    if (bytes.size() < 12) return;
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
        return v;
    };
    // Small parameters from the input (kept near the floor so cuts happen within the input).
    const chunkParams p{kChunkFloor + u32(0) % 64, kChunkFloor + 64 + u32(4) % 4096,
                        kChunkFloor + 8192 + u32(8) % 8192};
    if (!validChunkParams(p)) fault("derived parameters invalid");
    const std::string_view data = bytes.substr(12);
    const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t pos = 0; pos < data.size();) {
        const std::size_t rest = data.size() - pos;
        const std::size_t n = chunkLength(std::span<const std::uint8_t>(b + pos, rest), p);
        if (n == 0 || n > rest || n > p.max || (n < p.min && n != rest)) fault("a cut outside the parameters");
        pos += n;
    }
}

void writeSeeds(const char* folder) {
    std::filesystem::path dir(folder);
    std::filesystem::create_directories(dir);
    const chunkParams p{kChunkFloor, 2 * kChunkFloor, 4 * kChunkFloor};
    chunkIndex three{p, 5000 + 4096 + 1000, sha256(std::string_view("tres")), {}};
    three.chunks = {{5000, sha256(std::string_view("a"))}, {4096, {}}, {1000, sha256(std::string_view("c"))}};
    chunkIndex one{kChunkParams, 77, sha256(std::string_view("uno")), {{77, sha256(std::string_view("uno"))}}};
    std::ofstream(dir / "three", std::ios::binary) << encodeChunkIndex(three);
    std::ofstream(dir / "one", std::ios::binary) << encodeChunkIndex(one);
    for (const char* name : {"three", "one"}) {
        std::ifstream in(dir / name, std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!decodeChunkIndex(s)) fault("a seed is not a valid index");
    }
    std::exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("FUZZ_WRITE_SEEDS")) writeSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    decodeIndex(bytes);
    cut(bytes);
    return 0;
}
