// Hashing throughput of the engine's file check (matchFile under full
// verification: open, check, read through the cancellable reader, SHA-256)
// against `openssl dgst -sha256` over the same files in the same run. Both
// read from the page cache: the files are written, then each side runs a
// warm-up and three timed rounds, and the best round counts.
//
//   bench_hash [files [MiB each [folder]]]     default: 4 files of 256 MiB under the temporary folder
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

#include "bench/temp_folder.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/store/installer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::Folder;

void writeFile(const fs::path& p, std::uint64_t bytes, std::uint64_t seed) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::mt19937_64 rng(seed);
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& w : block) w = rng();
        const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * sizeof block[0]);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Runs openssl over every file; fills digests (in order) and returns the seconds taken.
double runOpenssl(const std::vector<fs::path>& files, std::vector<std::string>& digests) {
    std::string cmd = "openssl dgst -sha256 -r";
    for (const auto& f : files) cmd += " '" + f.string() + "'";
    const auto start = Clock::now();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::vector<std::string> got;
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), line.size(), p)) got.emplace_back(line.data(), 64);
    const int rc = ::pclose(p);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0 || got.size() != files.size()) return -1;
    digests = std::move(got);
    return secs;
}

// matchFile over every file; false when any is not accepted.
bool runEngine(orvelplan::Installer& in, const std::vector<orvelplan::File>& catalog, double& secs) {
    const auto start = Clock::now();
    for (const auto& f : catalog) {
        orvelplan::DirCache folders;
        if (!orvelplan::matchFile(in, "./" + f.path, &folders, nullptr, f)) return false;
    }
    secs = std::chrono::duration<double>(Clock::now() - start).count();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 4;
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    if (count < 1 || mib < 1) {
        std::fprintf(stderr, "usage: bench_hash [files [MiB each [folder]]]\n");
        return 2;
    }
    const std::uint64_t size = mib << 20;
    Folder folder{base / ("vuro-bench-hash-" + std::to_string(std::random_device{}()))};
    fs::create_directories(folder.path / "data");

    std::vector<fs::path> paths;
    std::vector<orvelplan::File> catalog;
    for (int i = 0; i < count; ++i) {
        const std::string rel = "data/f" + std::to_string(i) + ".bin";
        paths.push_back(folder.path / rel);
        writeFile(paths.back(), size, static_cast<std::uint64_t>(i) + 1);
        catalog.push_back({rel, "https://cdn.example/" + rel, static_cast<std::int64_t>(size), ""});
    }

    std::vector<std::string> digests;
    if (runOpenssl(paths, digests) < 0) {
        std::fprintf(stderr, "openssl dgst failed\n");
        return 1;
    }
    for (int i = 0; i < count; ++i) catalog[static_cast<std::size_t>(i)].sha256 = digests[static_cast<std::size_t>(i)];

    const orvelplan::PublicKey key{};
    auto in = orvelplan::OpenSlotInstaller(folder.path, key, {}, [](std::string_view) { return true; });
    if (!in) {
        std::fprintf(stderr, "open: %s\n", in.error().text().c_str());
        return 1;
    }
    in->Options.FullVerification = true;  // hash every time; the cache is not even given

    double warm = 0;
    if (!runEngine(*in, catalog, warm)) {
        std::fprintf(stderr, "matchFile refused a file openssl hashed\n");
        return 1;
    }
    double bestEngine = 1e9, bestOpenssl = 1e9;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> again;
        const double o = runOpenssl(paths, again);
        double e = 0;
        in->Counters.HashBytes = 0;
        if (o < 0 || again != digests || !runEngine(*in, catalog, e)) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
        if (in->Counters.HashBytes != static_cast<std::int64_t>(size) * count) {
            std::fprintf(stderr, "HashBytes %lld, expected %llu\n", static_cast<long long>(in->Counters.HashBytes),
                         static_cast<unsigned long long>(size * static_cast<std::uint64_t>(count)));
            return 1;
        }
        std::printf("round %d: engine %.3f s, openssl %.3f s\n", round, e, o);
        bestEngine = std::min(bestEngine, e);
        bestOpenssl = std::min(bestOpenssl, o);
    }
    const double total = static_cast<double>(size) * count / 1e6;
    const double engine = total / bestEngine, openssl = total / bestOpenssl;
    std::printf("files: %d x %llu MiB in %s\n", count, static_cast<unsigned long long>(mib), base.string().c_str());
    std::printf("engine (matchFile): %.0f MB/s\n", engine);
    std::printf("openssl dgst -sha256: %.0f MB/s\n", openssl);
    std::printf("ratio engine/openssl: %.2fx (goal: at least 0.90x)\n", engine / openssl);
    return 0;
}
