// Confirming an unchanged, already measured folder of 50,000 files, against a
// plain walk that only stats every file, in the same run: a measurement pass
// over the cache, a plan build that finds nothing to do, and the whole
// preparation from the signed catalog's bytes. Prints the times and ratios
// (goal: the plan build within 3x of the walk).
//
//   build/native/bench_confirm [folder]   (default: a new folder under /tmp, removed afterwards)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/paths.h"
#include "orvelplan/store/store_layout.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 50000;
constexpr int kPerFolder = 500;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Mixed sizes, about 600 MB in all: mostly small files, some medium, a few large.
std::size_t sizeFor(int i, std::mt19937& rng) {
    if (i % 500 == 0) return 1'000'000 + rng() % 3'000'000;
    if (i % 10 == 0) return 8'000 + rng() % 56'000;
    return 512 + rng() % 7'500;
}

std::vector<orvelplan::File> makeRelease(const fs::path& root) {
    std::vector<orvelplan::File> files;
    std::mt19937 rng(7);
    std::string buf;
    std::uint64_t total = 0;
    for (int i = 0; i < kFiles; ++i) {
        char rel[64];
        std::snprintf(rel, sizeof rel, "data/d%03d/f%05d.dat", i / kPerFolder, i);
        fs::path p = root / rel;
        if (i % kPerFolder == 0) fs::create_directories(p.parent_path());
        buf.resize(sizeFor(i, rng));
        for (std::size_t k = 0; k < buf.size(); k += 64) buf[k] = static_cast<char>(rng());
        std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
        files.push_back({rel, "https://cdn.example/" + std::string(rel), static_cast<std::int64_t>(buf.size()),
                         orvelplan::sha256Hex(buf)});
        total += buf.size();
    }
    std::printf("release: %d files, %.0f MB in %d folders\n", kFiles, static_cast<double>(total) / 1e6,
                kFiles / kPerFolder);
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    bool own = argc < 2;
    fs::path root = own ? fs::temp_directory_path() / ("vuro-confirm-" + std::to_string(std::random_device{}())) : argv[1];
    fs::create_directories(root);
    auto files = makeRelease(root);

    // The release as the origin signs it, and the folder's state as a finished
    // transaction leaves it.
    auto signer = orvelplan::SigningKey::generate();
    if (!signer) return 1;
    orvelplan::Manifest m{1, "orvel", 40, "r40", 15, 0, 0, files};
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    m.issued_at = now - 60;
    m.expires_at = now + 86400;
    std::string payload = *orvelplan::json(m);
    std::string envelope = *orvelplan::makeEnvelope(orvelplan::kCatalogTag, payload, *signer);
    orvelplan::Anchor anchor{40, orvelplan::sha256Hex(payload)};
    namespace store = orvelplan::store;
    fs::create_directories(root / store::kCatalogs);
    std::ofstream(root / store::catalog(anchor.digest), std::ios::binary) << envelope;
    std::ofstream(root / store::kActive, std::ios::binary)
        << *orvelplan::json(orvelplan::slotState{2, ".", anchor, std::nullopt});
    std::ofstream(root / store::kHighest, std::ios::binary) << *orvelplan::json(anchor);

    orvelplan::PublicKey key = signer->publicKey();
    std::vector<std::string> origins = {"https://cdn.example"};
    auto in = orvelplan::OpenSlotInstaller(root, key, origins, [](std::string_view p) { return orvelplan::SafePath(p); });
    if (!in) {
        std::fprintf(stderr, "open: %s\n", in.error().text().c_str());
        return 1;
    }
    orvelplan::measurementCache cache;
    {
        // First measurement: every file is hashed and remembered.
        auto pass = orvelplan::beginMeasurementPass(*in);
        for (const auto& f : files) {
            if (!orvelplan::matchInPass(*in, "./" + f.path, pass, &cache, f)) {
                std::fprintf(stderr, "first pass refused %s\n", f.path.c_str());
                return 1;
            }
        }
    }
    if (orvelplan::saveMeasurements(*in, orvelplan::store::kMeasurements, cache)) return 1;
    const orvelplan::slotState state{2, ".", anchor, std::nullopt};
    double best = 1e300, bestWalk = 1e300, bestPlan = 1e300, bestPrepare = 1e300;
    for (int round = 0; round < 3; ++round) {
        in->Counters.HashBytes = 0;
        in->Counters.CacheHits = 0;
        auto t0 = Clock::now();
        auto pass = orvelplan::beginMeasurementPass(*in);
        for (const auto& f : files) {
            if (!orvelplan::matchInPass(*in, "./" + f.path, pass, &cache, f)) return 1;
        }
        best = std::min(best, ms(Clock::now() - t0));
        if (in->Counters.HashBytes != 0 || in->Counters.CacheHits != kFiles) {
            std::fprintf(stderr, "confirmation read files: HashBytes=%lld CacheHits=%lld\n",
                         static_cast<long long>(in->Counters.HashBytes),
                         static_cast<long long>(in->Counters.CacheHits));
            return 1;
        }
        // A plan build from the release to itself: everything from the cache.
        in->Counters.HashBytes = 0;
        t0 = Clock::now();
        if (auto err = orvelplan::slotBuildPlan(*in, state, state, m, m, std::nullopt, false, [] {})) {
            std::fprintf(stderr, "plan: %s\n", err.text().c_str());
            return 1;
        }
        bestPlan = std::min(bestPlan, ms(Clock::now() - t0));
        if (in->Counters.HashBytes != 0 || in->slotPrepared) return 1;
        // The whole preparation from the signed catalog, verification included.
        t0 = Clock::now();
        auto prepared = orvelplan::slotPrepare(*in, base::Context::background(), envelope, "");
        if (prepared.err || in->slotPrepared || in->Counters.HashBytes != 0) {
            std::fprintf(stderr, "prepare: %s\n", prepared.err.text().c_str());
            return 1;
        }
        bestPrepare = std::min(bestPrepare, ms(Clock::now() - t0));
        // The yardstick: stat every file by its full path.
        t0 = Clock::now();
        struct stat st;
        std::int64_t sizes = 0;
        for (const auto& f : files) {
            if (::stat((root / f.path).c_str(), &st) != 0) return 1;
            sizes += st.st_size;
        }
        bestWalk = std::min(bestWalk, ms(Clock::now() - t0));
        if (sizes == 0) return 1;
    }
    std::printf("plain stat walk of the files:          %8.1f ms\n", bestWalk);
    std::printf("measurement pass over the cache:       %8.1f ms  %.2fx the walk (HashBytes 0, CacheHits %d)\n", best,
                best / bestWalk, kFiles);
    std::printf("plan build that finds nothing to do:   %8.1f ms  %.2fx the walk (goal: within 3x)\n", bestPlan,
                bestPlan / bestWalk);
    std::printf("whole preparation from catalog bytes:  %8.1f ms  %.2fx the walk\n", bestPrepare,
                bestPrepare / bestWalk);
    in->Close();
    if (own) fs::remove_all(root);
    return 0;
}
