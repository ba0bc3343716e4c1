// First installation of a generated release (default 1 GiB: 16 packs of
// 64 MiB, files of 4 MiB of random bytes) from nginx on 127.0.0.31:8443,
// with 8 workers and with 1 worker, against the baseline of fetching the
// same packs one after another with `curl -s URL | tar xzf -`, in the same
// run. Prints the times and the ratios (goals: 8 workers at least 3x faster
// than the baseline, 1 worker within 1.2x of it).
//
// The engine flushes every file it places before it counts; tar does not.
// On a disk where flushes are slow that costs the engine; TMPDIR=/dev/shm
// leaves only the network, the unpacking and the hashing.
//
//   build/native/bench_fresh_install [MiB] [rounds]   (default 1024 1)
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ts = orvelplan::testsupport;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1781000000;
constexpr std::size_t kFileBytes = 4u << 20;
constexpr std::size_t kFilesPerPack = 16;
const std::string kIP = "127.0.0.31";

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Incompressible content, quickly.
void writeRandom(const fs::path& p, std::size_t n, std::uint64_t seed) {
    std::vector<std::uint64_t> buf(n / 8);
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (auto& w : buf) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
    }
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 8));
}

struct Run {
    double millis = 0;
    bool ok = false;
};

Run engine(const orvelplan::PublicKey& key, const std::string& caFile, int workers, const fs::path& base, unsigned n) {
    const fs::path dir = base / ("motor-" + std::to_string(n));
    fs::create_directories(dir);
    ::testsupport::put(dir / "Vuro.exe", "lanzador");
    ::testsupport::put(dir / "orvel.ini", "[kit]\n");
    orvelplan::OpenOptions opts;
    opts.http.caFile = caFile;
    std::vector<std::string> origins = {"https://" + kIP + ":8443"};
    auto in = orvelplan::OpenSlotInstaller(
        dir, key, origins, [](std::string_view p) { return orvelplan::SafePath(p); }, opts);
    Run r;
    if (!in) {
        std::fprintf(stderr, "abrir: %s\n", in.error().text().c_str());
        return r;
    }
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
    in->Options.Now = &clock;
    in->Options.StageWorkers = workers;
    const auto start = Clock::now();
    base::Error err =
        orvelplan::InstallFromOrigin(*in, base::Context::background(), "https://" + kIP + ":8443/.release.json");
    r.millis = ms(Clock::now() - start);
    auto fresh = orvelplan::readFresh(*in);
    r.ok = !err && fresh && *fresh && (*fresh)->complete;
    if (!r.ok) std::fprintf(stderr, "instalacion: %s\n", err.text().c_str());
    in->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return r;
}

Run baseline(const ::testsupport::PublishedRelease& pub, const std::string& caFile, const fs::path& base, unsigned n) {
    const fs::path dir = base / ("tar-" + std::to_string(n));
    fs::create_directories(dir);
    Run r;
    const auto start = Clock::now();
    for (const auto& p : pub.index.packs) {
        const std::string cmd =
            "curl -s --cacert '" + caFile + "' '" + p.url + "' | tar xzf - -C '" + dir.string() + "'";
        const int rc = std::system(cmd.c_str());
        if (rc != 0) {
            std::fprintf(stderr, "linea base: %s -> %d\n", cmd.c_str(), rc);
            return r;
        }
    }
    r.millis = ms(Clock::now() - start);
    r.ok = true;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    if (mib < 4 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_fresh_install [MiB >= 4] [rounds]\n");
        return 2;
    }
    if (!::testsupport::nginxAvailable()) {
        std::fprintf(stderr, "nginx no esta instalado en %s\n", ::testsupport::kNginxBinary);
        return 1;
    }
    ::testsupport::TempDir work("vuro-bench-fresh");
    const fs::path sources = work.path() / "fuentes";
    const fs::path docroot = work.path() / "raiz";
    fs::create_directories(sources);

    const std::size_t files = static_cast<std::size_t>(mib) * (1u << 20) / kFileBytes;
    std::vector<::testsupport::ReleaseSource> release;
    std::vector<std::vector<std::size_t>> packs;
    for (std::size_t i = 0; i < files; ++i) {
        const std::string name = "f" + std::to_string(i);
        writeRandom(sources / name, kFileBytes, i + 1);
        release.push_back({"data/d" + std::to_string(i / kFilesPerPack) + "/" + name + ".dat", sources / name});
        if (i % kFilesPerPack == 0) packs.emplace_back();
        packs.back().push_back(i);
    }
    auto key = orvelplan::SigningKey::generate();
    if (!key) return 1;
    const orvelplan::PublicKey publicKey = key->publicKey();
    const std::string origin = "https://" + kIP + ":8443";
    ::testsupport::PublishedRelease pub;
    auto t0 = Clock::now();
    if (std::string err = ::testsupport::publishRelease(docroot, release, packs, *key, origin, origin, 40, kNow, pub);
        !err.empty()) {
        std::fprintf(stderr, "publicar: %s\n", err.c_str());
        return 1;
    }
    fs::remove_all(sources);
    std::int64_t total = 0;
    for (const auto& p : pub.index.packs) total += p.size;
    std::printf("release: %zu files of %zu MiB, %zu packs, %.1f MiB of packs (made in %.0f ms)\n", files,
                kFileBytes >> 20, pub.index.packs.size(), static_cast<double>(total) / (1 << 20),
                ms(Clock::now() - t0));

    ts::TestCA ca("CA de banco de pruebas");
    ts::Identity id = ca.issue(("IP:" + kIP).c_str());
    ts::TempFile caFile("vuro-fresh-bench-ca", ca.pem());
    ::testsupport::Nginx nginx(kIP, docroot, ::testsupport::pemOf(nullptr, id.cert.get()),
                               ::testsupport::pemOf(id.key.get(), nullptr), work.path() / "nginx", 8);
    if (!nginx.ok()) {
        std::fprintf(stderr, "%s\n", nginx.error().c_str());
        return 1;
    }
    std::printf("nginx on %s, folder under %s\n", nginx.origin().c_str(), work.path().c_str());

    double bestBase = 1e300, best8 = 1e300, best1 = 1e300;
    unsigned n = 0;
    for (int round = 1; round <= rounds; ++round) {
        Run b = baseline(pub, caFile.path(), work.path(), n++);
        if (!b.ok) return 1;
        std::printf("round %d, curl | tar:    %9.1f ms\n", round, b.millis);
        bestBase = std::min(bestBase, b.millis);
        for (int workers : {8, 1}) {
            Run r = engine(publicKey, caFile.path(), workers, work.path(), n++);
            if (!r.ok) return 1;
            std::printf("round %d, %d worker(s):   %9.1f ms\n", round, workers, r.millis);
            double& best = workers == 8 ? best8 : best1;
            best = std::min(best, r.millis);
        }
    }
    std::printf("best: baseline %.1f ms, 8 workers %.1f ms, 1 worker %.1f ms\n", bestBase, best8, best1);
    std::printf("baseline / 8 workers: %.2fx (goal >= 3x)\n", bestBase / best8);
    std::printf("1 worker / baseline:  %.2fx (goal <= 1.2x)\n", best1 / bestBase);
    return 0;
}
