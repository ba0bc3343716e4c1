// Full verification of an installed release (VerifyRelease under
// FullVerification, as `Vuro.exe --verify-files` runs it) with one hashing
// worker per core and with one, against `openssl dgst -sha256` over the same
// files run N-way and 1-way through `xargs -P` (N processes with equal byte
// shares, and one process), in the same run. The folder
// (default 2 GiB: files of 1-64 MiB plus small ones, with its signed catalog
// and active release) is written once and read from the page cache: every
// side runs a warm-up, then three timed rounds, and the best round counts.
// Prints throughputs, the ratios ours/openssl (goal: at least 0.90x at N) and
// the load average before and after.
//
//   build/native/bench_verify [MiB [folder]]   (default 2048 under the temporary folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "bench/temp_folder.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/verify_release.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/paths.h"
#include "orvelplan/store/store_layout.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1781000000;

using bench::Folder;

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Writes size pseudo-random bytes at p; returns their SHA-256.
std::string writeFile(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::mt19937_64 rng(seed);
    orvelplan::Sha256 h;
    for (std::uint64_t done = 0; done < size;) {
        for (auto& w : block) w = rng();
        const std::uint64_t n = std::min<std::uint64_t>(size - done, block.size() * sizeof block[0]);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
        h.update(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(n)));
        done += n;
    }
    return base::hexEncode(h.finish());
}

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// openssl over every file through xargs with `ways` processes at once;
// seconds taken, or -1 when it failed. With want (one process only: the
// lines of processes sharing a pipe can interleave) its digests are checked.
double runOpenssl(const fs::path& list, int ways, int perProcess, const std::vector<std::string>* want = nullptr) {
    std::string cmd = "xargs -0 -P " + std::to_string(ways) + " -n " + std::to_string(perProcess) +
                      " openssl dgst -sha256 -r < '" + list.string() + "'";
    if (!want) cmd += " > /dev/null";
    const auto start = Clock::now();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::vector<std::string> got;
    char line[8192];
    while (std::fgets(line, sizeof line, p)) got.emplace_back(line, 64);
    const int rc = ::pclose(p);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(got.begin(), got.end());
    if (rc != 0 || (want && got != *want)) {
        std::fprintf(stderr, "%s: status %d, %zu digests\n", cmd.c_str(), rc, got.size());
        return -1;
    }
    return secs;
}

// VerifyRelease with the given workers; seconds taken, or -1 on a refusal or wrong counts.
double runEngine(orvelplan::Installer& in, const orvelplan::Anchor& a, int workers, std::int64_t bytes, int files) {
    in.Options.VerifyWorkers = workers;
    in.Counters = {};
    const auto start = Clock::now();
    base::Error err = orvelplan::VerifyRelease(in, ".", a.sequence, a.digest);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (err) {
        std::fprintf(stderr, "verification: %s\n", err.text().c_str());
        return -1;
    }
    if (in.Counters.HashBytes != bytes || in.Counters.VerifiedFiles != files || in.Counters.CacheHits != 0) {
        std::fprintf(stderr, "counts: hashed %lld of %lld bytes, %d of %d files, %lld cache hits\n",
                     static_cast<long long>(in.Counters.HashBytes), static_cast<long long>(bytes),
                     in.Counters.VerifiedFiles, files, static_cast<long long>(in.Counters.CacheHits));
        return -1;
    }
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    if (mib < 64) {
        std::fprintf(stderr, "usage: bench_verify [MiB >= 64 [folder]]\n");
        return 2;
    }
    const int n = orvelplan::slotVerifyWorkerCount(0, 1000);
    const std::string loadBefore = loadAverage();
    Folder folder{base / ("vuro-bench-verify-" + std::to_string(std::random_device{}()))};
    fs::create_directories(folder.path);

    // The release: large files of 1-64 MiB up to the size asked for, then 200 small ones.
    auto key = orvelplan::SigningKey::generate();
    if (!key) return 1;
    orvelplan::Manifest m;
    m.schema = 1;
    m.channel = "orvel";
    m.sequence = 40;
    m.release = "r40";
    m.min_launcher = 15;
    m.issued_at = kNow - 3600;
    m.expires_at = kNow + 86400;
    std::mt19937_64 rng(40);
    const std::uint64_t target = mib << 20;
    std::uint64_t total = 0;
    for (int i = 0; total < target; ++i) {
        const std::uint64_t size =
            std::min<std::uint64_t>(((rng() % 64) + 1) << 20 | (rng() % 4096), target - total + (rng() % 4096));
        char rel[64];
        std::snprintf(rel, sizeof rel, "data/p%d/big%03d.pak", i % 4, i);
        m.files.push_back({rel, std::string("https://cdn.example/r40/") + rel, static_cast<std::int64_t>(size),
                           writeFile(folder.path / rel, size, rng())});
        total += size;
    }
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t size = 1 + rng() % (64 << 10);
        char rel[64];
        std::snprintf(rel, sizeof rel, "data/small/s%03d.dat", i);
        m.files.push_back({rel, std::string("https://cdn.example/r40/") + rel, static_cast<std::int64_t>(size),
                           writeFile(folder.path / rel, size, rng())});
        total += size;
    }
    const std::string payload = *orvelplan::json(m);
    const orvelplan::Anchor a{m.sequence, orvelplan::sha256Hex(payload)};
    put(folder.path / orvelplan::store::catalog(a.digest),
        *orvelplan::makeEnvelope(orvelplan::kCatalogTag, payload, *key));
    put(folder.path / orvelplan::store::kActive, *orvelplan::json(orvelplan::slotState{2, ".", a, std::nullopt}));
    put(folder.path / orvelplan::store::kHighest, *orvelplan::json(a));

    const int files = static_cast<int>(m.files.size());
    // openssl at its best: N processes with equal shares of the bytes (the
    // files by size dealt out in turn, each process taking one run of the
    // list), and one process for everything at 1.
    const int share = (files + n - 1) / n;
    const fs::path list = folder.path / ".update" / "bench-files";
    {
        std::vector<const orvelplan::File*> bySize;
        for (const auto& f : m.files) bySize.push_back(&f);
        std::stable_sort(bySize.begin(), bySize.end(), [](auto* x, auto* y) { return x->size > y->size; });
        std::ofstream out(list, std::ios::binary);
        for (int p = 0; p < n; ++p) {
            for (int i = p; i < files; i += n)
                out << (folder.path / bySize[static_cast<std::size_t>(i)]->path).string() << '\0';
        }
    }
    std::vector<std::string> want;
    for (const auto& f : m.files) want.push_back(f.sha256);
    std::sort(want.begin(), want.end());

    std::vector<std::string> origins = {"https://cdn.example"};
    auto in = orvelplan::OpenSlotInstaller(folder.path, key->publicKey(), origins,
                                           [](std::string_view p) { return orvelplan::SafePath(p); });
    if (!in) {
        std::fprintf(stderr, "open: %s\n", in.error().text().c_str());
        return 1;
    }
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
    in->Options.Now = &clock;
    in->Options.FullVerification = true;

    const auto bytes = static_cast<std::int64_t>(total);
    // Warm-up: everything into the page cache, and a first measurement document written.
    // openssl's digests are checked once; the engine checks its own every time.
    if (runEngine(*in, a, n, bytes, files) < 0 || runOpenssl(list, 1, files, &want) < 0) {
        std::fprintf(stderr, "warm-up failed\n");
        return 1;
    }
    double best[4] = {1e9, 1e9, 1e9, 1e9};  // ours N, ours 1, openssl N, openssl 1
    for (int round = 0; round < 3; ++round) {
        const double t[4] = {runEngine(*in, a, n, bytes, files), runEngine(*in, a, 1, bytes, files),
                             runOpenssl(list, n, share), runOpenssl(list, 1, files)};
        for (int i = 0; i < 4; ++i) {
            if (t[i] < 0) {
                std::fprintf(stderr, "round %d failed\n", round);
                return 1;
            }
            best[i] = std::min(best[i], t[i]);
        }
        std::printf("round %d: ours %dw %.3f s, ours 1w %.3f s, openssl -P %d %.3f s, openssl -P 1 %.3f s\n", round, n,
                    t[0], t[1], n, t[2], t[3]);
    }
    const double mb = static_cast<double>(total) / 1e6;
    std::printf("release: %d files, %.0f MiB, in %s\n", files, static_cast<double>(total) / (1 << 20),
                base.string().c_str());
    std::printf("full verification, %d workers: %.0f MB/s\n", n, mb / best[0]);
    std::printf("full verification, 1 worker:  %.0f MB/s\n", mb / best[1]);
    std::printf("openssl dgst -sha256, xargs -P %d -n %d: %.0f MB/s\n", n, share, mb / best[2]);
    std::printf("openssl dgst -sha256, xargs -P 1 -n %d: %.0f MB/s\n", files, mb / best[3]);
    std::printf("ratio ours/openssl at %d: %.2fx (goal: at least 0.90x)\n", n, best[2] / best[0]);
    std::printf("ratio ours/openssl at 1: %.2fx\n", best[3] / best[1]);
    std::printf("speed-up %d workers over 1: ours %.2fx, openssl %.2fx\n", n, best[1] / best[0], best[3] / best[2]);
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), loadAverage().c_str());
    return 0;
}
