// Building a chunk index (cutting, hashing every chunk and the whole file)
// against `openssl dgst -sha256` over the same file in the same run. Both
// read from the page cache: the file is written, then each side runs a
// warm-up and three timed rounds, and the best round counts. Goal: the index
// takes at most 1.5 times openssl's time.
//
//   bench_chunk_index [MiB [folder]]     default: 2048 MiB under the temporary folder
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "bench/temp_folder.h"
#include "orvelplan/delta/chunk_index.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::Folder;

void writeFile(const fs::path& p, std::uint64_t bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::mt19937_64 rng(7);
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& w : block) w = rng();
        const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * sizeof block[0]);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

class fdReader final : public orvelplan::Reader {
public:
    explicit fdReader(int fd) : fd_(fd) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0) return base::fail(base::Error::make("read failed"));
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
};

double runOpenssl(const fs::path& file, std::string& digest) {
    const std::string cmd = "openssl dgst -sha256 -r '" + file.string() + "'";
    const auto start = Clock::now();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> line{};
    std::string got;
    if (std::fgets(line.data(), line.size(), p)) got.assign(line.data(), 64);
    const int rc = ::pclose(p);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0 || got.size() != 64) return -1;
    digest = got;
    return secs;
}

double runIndex(const fs::path& file, orvelplan::chunkIndex& idx) {
    const auto start = Clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    fdReader r(fd);
    auto got = orvelplan::buildChunkIndex(r, orvelplan::kChunkParams);
    ::close(fd);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!got) return -1;
    idx = std::move(*got);
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    if (mib < 1) {
        std::fprintf(stderr, "usage: bench_chunk_index [MiB [folder]]\n");
        return 2;
    }
    Folder folder{base / ("vuro-bench-chunks-" + std::to_string(std::random_device{}()))};
    fs::create_directories(folder.path);
    const fs::path file = folder.path / "big.bin";
    writeFile(file, mib << 20);

    std::string digest;
    orvelplan::chunkIndex idx;
    if (runOpenssl(file, digest) < 0 || runIndex(file, idx) < 0) {
        std::fprintf(stderr, "warm-up failed\n");
        return 1;
    }
    double bestIndex = 1e9, bestOpenssl = 1e9;
    for (int round = 0; round < 3; ++round) {
        const double o = runOpenssl(file, digest);
        const double e = runIndex(file, idx);
        if (o < 0 || e < 0 || base::hexEncode(idx.file) != digest || idx.size != static_cast<std::int64_t>(mib << 20)) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
        std::printf("round %d: index %.3f s, openssl %.3f s\n", round, e, o);
        bestIndex = std::min(bestIndex, e);
        bestOpenssl = std::min(bestOpenssl, o);
    }
    const auto p = orvelplan::kChunkParams;
    std::printf("file: %llu MiB in %s; parameters %u/%u/%u KiB: %zu chunks, index %zu bytes\n",
                static_cast<unsigned long long>(mib), base.string().c_str(), p.min >> 10, p.avg >> 10, p.max >> 10,
                idx.chunks.size(), orvelplan::encodeChunkIndex(idx).size());
    std::printf("index %.3f s, openssl dgst -sha256 %.3f s\n", bestIndex, bestOpenssl);
    std::printf("ratio index/openssl: %.2fx (goal: at most 1.5x)\n", bestIndex / bestOpenssl);
    return 0;
}
