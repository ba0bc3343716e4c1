// Staging 2,000 small files (2-16 KiB) from an HTTPS server on 127.0.0.1
// with 8 workers against 1 worker, in the same run. Each configuration runs
// 3 times into a fresh folder; prints the best times, the ratio (goal: at
// least 4x) and the connections the server accepted in every run.
//
// Also prints the disk alone: the same files written and fsynced by 1 and 8
// threads with no network, the floor under the 8-worker time on that disk.
// Every staged file is flushed once before it counts, so on a disk where
// parallel fsyncs barely overlap (a virtual disk's journal commits) 8 workers
// end near that write+fsync floor and the ratio falls short of 4x; with the
// folder on tmpfs (TMPDIR=/dev/shm) only the network is left and 8 workers
// scale. Much of the 1-worker time is the test server's 1 ms poll between
// requests on a connection, which 8 connections overlap.
//
//   build/native/bench_stage [files]   (default 2000; TMPDIR picks the disk)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvelplan/catalog/crypto.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/slot/slot_stage.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/tls_server.h"

namespace {

namespace fs = std::filesystem;
namespace ts = orvelplan::testsupport;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// 32 lower-case hex digits from a counter: a new transaction id, so every run
// stages into a stage folder of its own.
std::string planID(unsigned n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    return id;
}

struct Release {
    std::map<std::string, std::string, std::less<>> bodies;  // by request target
    std::vector<orvelplan::File> files;
};

Release makeRelease(int count, const std::string& origin) {
    Release r;
    std::mt19937 rng(11);
    for (int i = 0; i < count; ++i) {
        char rel[64];
        std::snprintf(rel, sizeof rel, "data/s/f%04d.dat", i);
        std::string body(2048 + rng() % (14 * 1024 + 1), '\0');
        for (char& ch : body) ch = static_cast<char>(rng());
        std::string target = "/" + std::string(rel);
        r.files.push_back({rel, origin + target, static_cast<std::int64_t>(body.size()), orvelplan::sha256Hex(body)});
        r.bodies.emplace(target, std::move(body));
    }
    return r;
}

struct RunResult {
    double millis = 0;
    int connections = 0;
    bool ok = false;
};

RunResult stageOnce(const Release& rel, ts::TlsServer& server, const std::string& caFile, int workers, unsigned id) {
    RunResult out;
    fs::path root = fs::temp_directory_path() / ("vuro-stage-bench-" + planID(id));
    fs::create_directories(root);
    {
        orvelplan::PublicKey key{};
        std::vector<std::string> origins = {server.origin()};
        orvelplan::OpenOptions opts;
        opts.http.caFile = caFile;
        auto in = orvelplan::OpenSlotInstaller(
            root, key, origins, [](std::string_view p) { return orvelplan::SafePath(p); }, opts);
        if (!in) {
            std::fprintf(stderr, "open: %s\n", in.error().text().c_str());
        } else {
            orvelplan::slotPlan plan;
            plan.id = planID(id);
            std::unordered_map<std::string_view, const orvelplan::File*> byPath;
            for (const auto& f : rel.files) {
                plan.changes.push_back({f.path, "add", std::nullopt, orvelplan::assetOf(f), "", ""});
                byPath.emplace(f.path, &f);
            }
            in->Options.StageWorkers = workers;
            const int before = server.accepted();
            auto t0 = Clock::now();
            base::Error err = orvelplan::slotStage(*in, plan, byPath, std::nullopt, [] {});
            out.millis = ms(Clock::now() - t0);
            out.connections = server.accepted() - before;
            if (err) {
                std::fprintf(stderr, "stage with %d workers: %s\n", workers, err.text().c_str());
            } else {
                out.ok = std::all_of(plan.changes.begin(), plan.changes.end(),
                                     [](const orvelplan::slotChange& c) { return !c.staged.empty(); });
                if (!out.ok) std::fprintf(stderr, "stage with %d workers left files unstaged\n", workers);
            }
            in->Close();
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return out;
}

// The disk alone: the same files written and flushed (one fsync each, as the
// stage does) by n threads, no network: how far the disk lets parallel
// workers go.
double flushOnly(const Release& rel, int threads, unsigned id) {
    fs::path root = fs::temp_directory_path() / ("vuro-stage-bench-" + planID(id));
    fs::create_directories(root);
    std::vector<const std::string*> bodies;
    for (const auto& [target, body] : rel.bodies) bodies.push_back(&body);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::size_t k; (k = next.fetch_add(1)) < bodies.size();) {
                std::string path = (root / ("f" + std::to_string(k))).string();
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0) {
                    failed = true;
                    return;
                }
                bool ok = ::write(fd, bodies[k]->data(), bodies[k]->size()) == static_cast<ssize_t>(bodies[k]->size());
                ok = ::fsync(fd) == 0 && ok;
                ok = ::close(fd) == 0 && ok;
                if (!ok) failed = true;
            }
        });
    }
    for (auto& t : pool) t.join();
    double took = ms(Clock::now() - t0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return failed ? -1 : took;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: bench_stage [files]\n");
        return 2;
    }
    ts::TestCA ca("CA de banco de pruebas");
    ts::Identity id = ca.issue();
    ts::TempFile caFile("vuro-stage-bench-ca", ca.pem());

    Release rel;
    // One handler thread per connection; keep-alive requests are answered in
    // a loop, so each connection serves many files and the server scales with
    // the client's connections.
    ts::TlsServer server(id, [&rel](ts::Conn& c) {
        ts::HttpRequest req;
        while (c.readRequest(req)) {
            auto body = rel.bodies.find(req.target);
            bool sent = body == rel.bodies.end() ? c.write(ts::httpResponse(404, "no"))
                                                 : c.write(ts::httpResponse(200, body->second));
            if (!sent) return;
        }
    });
    rel = makeRelease(count, server.origin());
    std::int64_t bytes = 0;
    for (const auto& f : rel.files) bytes += f.size;
    std::printf("release: %d files, %.1f MB, server %s\n", count, static_cast<double>(bytes) / 1e6,
                server.origin().c_str());

    unsigned next = 1;
    double best1 = 1e300, best8 = 1e300;
    // Alternate the two so neither gets a warmer page cache or disk.
    for (int round = 0; round < 3; ++round) {
        for (int workers : {1, 8}) {
            RunResult r = stageOnce(rel, server, caFile.path(), workers, next++);
            if (!r.ok) return 1;
            std::printf("round %d, %d worker(s): %8.1f ms, %d connection(s)\n", round + 1, workers, r.millis,
                        r.connections);
            double& best = workers == 1 ? best1 : best8;
            best = std::min(best, r.millis);
        }
    }
    std::printf("best of 3, 1 worker:  %.1f ms (%.0f files/s)\n", best1, count / (best1 / 1000));
    std::printf("best of 3, 8 workers: %.1f ms (%.0f files/s)\n", best8, count / (best8 / 1000));
    std::printf("ratio: %.2fx (goal: at least 4x)\n", best1 / best8);

    double flush1 = 1e300, flush8 = 1e300;
    for (int round = 0; round < 3; ++round) {
        double a = flushOnly(rel, 1, next++);
        double b = flushOnly(rel, 8, next++);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "write+fsync probe failed under %s\n", fs::temp_directory_path().c_str());
            return 1;
        }
        flush1 = std::min(flush1, a);
        flush8 = std::min(flush8, b);
    }
    std::printf("disk alone (write+fsync, no network), best of 3: 1 thread %.1f ms, 8 threads %.1f ms, ratio %.2fx\n",
                flush1, flush8, flush1 / flush8);
    server.stop();
    return 0;
}
