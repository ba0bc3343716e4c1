// Activating an update of 2,000 small files (1-8 KiB, every file replaced),
// with 1 and with 8 move workers in the same run, each on a fresh folder,
// best of 3. Prints the times, their ratio, and what activation read: the
// preflight and the final verification accept files by the fingerprints
// taken while planning and staging, so the bytes hashed should be 0 next to
// the release's size. Then the undo of the same transaction, stopped just
// before its commit, by Recover.
//
//   build/native/bench_activate [files]   (default 2000; TMPDIR picks the disk)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/slot/slot_recover.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/paths.h"
#include "orvelplan/store/store_layout.h"
#include "tests/orvelplan/fake_http.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvelplan::testing::FakeHTTP;

constexpr std::int64_t kNow = 1781000000;
const std::string kCatalogURL = "https://cdn.example/.release.json";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const orvelplan::SigningKey& key() {
    static const orvelplan::SigningKey k = *orvelplan::SigningKey::generate();
    return k;
}

struct Release {
    orvelplan::Manifest manifest;
    std::vector<std::pair<std::string, std::string>> files;
};

Release makeRelease(std::int64_t seq, int count, FakeHTTP& http) {
    Release r;
    std::mt19937 rng(static_cast<unsigned>(seq));
    r.manifest.schema = 1;
    r.manifest.channel = "orvel";
    r.manifest.sequence = seq;
    r.manifest.release = "r" + std::to_string(seq);
    r.manifest.min_launcher = 15;
    r.manifest.issued_at = kNow - 3600;
    r.manifest.expires_at = kNow + 86400;
    for (int i = 0; i < count; ++i) {
        char rel[64];
        std::snprintf(rel, sizeof rel, "data/b%02d/f%04d.dat", i % 50, i);
        std::string body(1024 + rng() % (7 * 1024 + 1), '\0');
        for (char& ch : body) ch = static_cast<char>(rng());
        const std::string url = "https://cdn.example/r" + std::to_string(seq) + "/" + rel;
        r.manifest.files.push_back({rel, url, static_cast<std::int64_t>(body.size()), orvelplan::sha256Hex(body)});
        http.answers[url] = {200, body};
        r.files.emplace_back(rel, std::move(body));
    }
    return r;
}

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    FILE* f = std::fopen(p.string().c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

struct Outcome {
    double activate = 0;
    double recover = 0;
    std::int64_t hashBytes = 0;
    std::int64_t cacheHits = 0;
    std::int64_t releaseBytes = 0;
    bool ok = false;
};

// A folder at release 40 with 41 prepared; activation with `workers`, or
// stopped before its commit and undone when undo is set.
Outcome runOnce(int files, int workers, bool undo, unsigned tag) {
    Outcome out;
    const fs::path root = fs::temp_directory_path() / ("vuro-activate-bench-" + std::to_string(tag));
    fs::remove_all(root);
    fs::create_directories(root);
    {
        auto http = std::make_shared<FakeHTTP>();
        Release r40 = makeRelease(40, files, *http);
        Release r41 = makeRelease(41, files, *http);
        for (const auto& [path, body] : r40.files) put(root / path, body);
        const std::string payload40 = *orvelplan::json(r40.manifest);
        const orvelplan::Anchor a40{40, orvelplan::sha256Hex(payload40)};
        put(root / orvelplan::store::catalog(a40.digest),
            *orvelplan::makeEnvelope(orvelplan::kCatalogTag, payload40, key()));
        put(root / orvelplan::store::kActive, *orvelplan::json(orvelplan::slotState{2, ".", a40, std::nullopt}));
        put(root / orvelplan::store::kHighest, *orvelplan::json(a40));
        const std::string payload41 = *orvelplan::json(r41.manifest);
        http->answers[kCatalogURL] = {200, *orvelplan::makeEnvelope(orvelplan::kCatalogTag, payload41, key())};
        for (const auto& [path, body] : r41.files) out.releaseBytes += static_cast<std::int64_t>(body.size());

        std::vector<std::string> origins = {"https://cdn.example"};
        auto in = orvelplan::OpenSlotInstaller(root, key().publicKey(), origins,
                                               [](std::string_view p) { return orvelplan::SafePath(p); });
        if (!in) {
            std::fprintf(stderr, "open: %s\n", in.error().text().c_str());
            return out;
        }
        base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
        in->Options.HTTP = http;
        in->Options.Now = &clock;
        auto prepared = orvelplan::PrepareSlotFromOrigin(*in, base::Context::background(clock), kCatalogURL);
        if (prepared.err) {
            std::fprintf(stderr, "prepare: %s\n", prepared.err.text().c_str());
            return out;
        }
        in->Options.MoveWorkers = workers;
        in->Counters.HashBytes = 0;
        in->Counters.CacheHits = 0;
        const orvelplan::Anchor& a41 = prepared.release.next.anchor;
        if (undo) {
            in->Options.Fault = [](std::string_view p) {
                return p == "slot-pointer" ? base::Error::make("stop") : base::Error();
            };
        }
        auto t0 = Clock::now();
        base::Error err = orvelplan::Activate(*in, ".", a41.sequence, a41.digest, false);
        out.activate = ms(Clock::now() - t0);
        out.hashBytes = in->Counters.HashBytes;
        out.cacheHits = in->Counters.CacheHits;
        in->Options.Fault = nullptr;
        if (undo) {
            t0 = Clock::now();
            base::Error rec = orvelplan::Recover(*in);
            out.recover = ms(Clock::now() - t0);
            out.ok = err && !rec;
            if (rec) std::fprintf(stderr, "recover: %s\n", rec.text().c_str());
        } else {
            out.ok = !err;
            if (err) std::fprintf(stderr, "activate: %s\n", err.text().c_str());
        }
        in->Close();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    unsigned tag = 0;
    auto best = [&](int workers, bool undo) {
        Outcome b;
        b.activate = b.recover = 1e18;
        for (int run = 0; run < 3; ++run) {
            Outcome o = runOnce(files, workers, undo, ++tag);
            if (!o.ok) std::exit(1);
            if ((undo ? o.recover : o.activate) < (undo ? b.recover : b.activate)) b = o;
        }
        return b;
    };
    const Outcome one = best(1, false);
    const Outcome eight = best(8, false);
    const Outcome undone = best(8, true);
    std::printf("activate %d files (%lld bytes): 1 worker %.1f ms, 8 workers %.1f ms, ratio %.2fx\n", files,
                static_cast<long long>(one.releaseBytes), one.activate, eight.activate, one.activate / eight.activate);
    std::printf("bytes hashed during activation: %lld of %lld (cache hits %lld)\n",
                static_cast<long long>(eight.hashBytes), static_cast<long long>(eight.releaseBytes),
                static_cast<long long>(eight.cacheHits));
    std::printf("undo of the same transaction stopped before its commit: Recover %.1f ms (%.2fx the activation)\n",
                undone.recover, undone.recover / eight.activate);
    return 0;
}
