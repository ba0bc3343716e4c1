// An up-to-date start: the window's start-up worker (the same window logic
// and engine binding Vuro.exe runs) on an installed, measured folder of
// 50,000 files, with the release published on nginx on loopback. Measures
// the time from the page's first paint to the "ready" event (the credentials
// view), against a plain stat walk of the same folder in the same run (goal:
// within 3x); the bytes hashed (goal: 0, from the engine's own counters in
// the launcher log); and the bytes downloaded (goal: the release head only,
// at most 64 KiB, from nginx's access log). The folder is installed once from
// one pack by the same worker before the timed rounds; each side then runs a
// warm-up and five timed rounds, and the median counts.
//
//   build/native/bench_startup [files]   (default 50000; needs /usr/sbin/nginx)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "launcher/entry/config.h"
#include "launcher/window/launcher_window.h"
#include "launcher/window/window_engine.h"
#include "orvelplan/store/install_lock.h"
#include "tests/launcher/log_capture.h"
#include "tests/launcher/release_origin.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using launcher::windowOps;
using lineSink = launcher::logtest::MemorySink;

const std::string kSettings =
    "[orvel]\nmode=account\nservice_url=https://127.0.0.1:9\nspki_sha256=" + std::string(64, 'a') + "\n";

// The release: the launcher, its settings, the game client pair and count
// data files of 200 bytes to 4 KiB in folders of 500.
launcher::origintest::Files releaseFiles(int count) {
    launcher::origintest::Files files = {
        {"Vuro.exe", "lanzador 15"},
        {"orvel.ini", kSettings},
        {"VuroGame.exe", "cliente " + std::string(70000, 'g')},
        {"qxmods.dll", "mods"},
    };
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::string content(200 + x % 3897, static_cast<char>('a' + i % 26));
        content += std::to_string(i);
        char name[64];
        std::snprintf(name, sizeof name, "data/d%03d/f%05d.dat", i / 500, i);
        files.emplace_back(name, std::move(content));
    }
    return files;
}

// The window's messages, run on this thread as the message loop would.
class messageLoop {
public:
    void post(std::uint32_t message, std::uintptr_t param) {
        std::lock_guard lock(mu_);
        inbox_.emplace_back(message, param);
        cv_.notify_all();
    }
    // Dispatches until done holds; false when nothing came for 10 minutes.
    template <class Done>
    bool runUntil(launcher::launcherWindow& w, Done done) {
        while (!done()) {
            std::pair<std::uint32_t, std::uintptr_t> m;
            {
                std::unique_lock lock(mu_);
                if (!cv_.wait_for(lock, std::chrono::minutes(10), [&] { return !inbox_.empty(); })) return false;
                m = inbox_.front();
                inbox_.pop_front();
            }
            switch (m.first) {
                case launcher::msgDrain: w.drain(); break;
                case launcher::msgWorkerDone: w.workerDone(m.second); break;
                case launcher::msgPainted: w.painted(); break;
                default: break;
            }
        }
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<std::uint32_t, std::uintptr_t>> inbox_;
};

struct startResult {
    double seconds = 0;
    std::string state;
    std::string error;
    std::int64_t hashBytes = -1;  // from the last engine measurement line
};

// One start of the window up to the end of its start-up worker, as a new
// launcher process would make it (a fresh engine binding each time).
startResult startOnce(const fs::path& root, const launcher::updateOps& update, lineSink& sink) {
    startResult r;
    messageLoop loop;
    windowOps ops;
    ops.updating = true;
    ops.postMessage = [&loop](std::uint32_t m, std::uintptr_t p) { loop.post(m, p); };
    ops.show = [](launcher::windowShow) {};
    ops.showMain = [] {};
    ops.destroy = [] {};
    ops.webExists = [] { return false; };
    ops.postJSON = [](std::string_view) { return 0; };
    ops.nativeDrag = [] { return false; };
    ops.focusWeb = [] {};
    launcher::bindEngineOps(ops, update);
    // Nothing remembered: the worker's last event is "ready".
    ops.storedAccount = [](const launcher::config&) -> base::Result<launcher::storedDevice> {
        return base::fail(base::errNeedCredentials);
    };
    ops.serviceOnline = [](const base::Context&, const launcher::config&) { return false; };

    launcher::config settings;
    if (base::Error err = launcher::parseConfig(kSettings, settings)) {
        r.error = err.text();
        return r;
    }
    auto lock = orvelplan::installLock(root);
    if (!lock) {
        r.error = lock.error().text();
        return r;
    }
    base::CancelScope scope = base::withCancel(base::Context::background());
    launcher::WindowStart start{root, settings, std::move(*lock), std::nullopt, scope.ctx, scope.cancel};
    sink.clear();
    launcher::launcherWindow w(start, std::move(ops));
    const auto t0 = Clock::now();
    w.handleCommand(launcher::webCommand{"ready", "", "", false, ""});
    w.handleCommand(launcher::webCommand{"painted", "", "", false, ""});
    const bool ended = loop.runUntil(w, [&] { return w.workerID == 1 && !w.busy; });
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.state = w.model.State;
    if (!ended) r.error = "el trabajador de arranque no termino";
    if (w.error()) r.error = w.error().text();
    w.end();
    for (const std::string& line : sink.messages()) {
        if (auto at = line.find("hash_bytes="); at != std::string::npos) {
            r.hashBytes = std::atoll(line.c_str() + at + 11);
        }
        if (r.error.empty() && line.find("error") != std::string::npos && r.state != "credentials") r.error = line;
    }
    return r;
}

// What nginx sent for the requests logged after the first skip lines.
std::int64_t bytesServed(const testsupport::Nginx& server, std::size_t skip, std::vector<std::string>* uris) {
    std::int64_t total = 0;
    const std::vector<std::string> lines = server.accessLog();
    for (std::size_t i = skip; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        total += std::atoll(line.c_str() + line.rfind(' ') + 1);
        if (uris) uris->push_back(line.substr(0, line.find(' ')));
    }
    return total;
}

double statWalk(const fs::path& root, std::size_t& files) {
    const auto t0 = Clock::now();
    files = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++files;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 50000;
    if (count < 1) {
        std::fprintf(stderr, "usage: bench_startup [files]\n");
        return 2;
    }
    if (!testsupport::nginxAvailable()) {
        std::fprintf(stderr, "bench_startup: nginx is not installed at /usr/sbin/nginx\n");
        return 1;
    }
    auto sink = std::make_shared<lineSink>();
    base::logger().setSink(sink);

    const std::string ip = "127.0.66.19";
    testsupport::TempDir docroot{"vuro-bench-startup-origin"};
    testsupport::TempDir prefix{"vuro-bench-startup-nginx"};
    testsupport::TempDir game{"vuro-bench-startup-game"};
    orvelplan::testsupport::TestCA ca{"CA del banco de arranque"};
    orvelplan::testsupport::TempFile caFile{"vuro-bench-startup-ca", ca.pem()};
    auto id = ca.issue(("IP:" + ip).c_str());
    testsupport::Nginx server(ip, docroot.path(), testsupport::pemOf(nullptr, id.cert.get()),
                              testsupport::pemOf(id.key.get(), nullptr), prefix.path(), 2);
    if (!server.ok()) {
        std::fprintf(stderr, "bench_startup: %s\n", server.error().c_str());
        return 1;
    }

    const launcher::origintest::Files files = releaseFiles(count);
    std::vector<std::size_t> everything(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) everything[i] = i;
    launcher::origintest::Published published;
    if (std::string err = launcher::origintest::publish(docroot.path(), files, 1, 2, server.origin(), server.origin(),
                                                        everything, published);
        !err.empty()) {
        std::fprintf(stderr, "bench_startup: publishing: %s\n", err.c_str());
        return 1;
    }
    // The kit: the launcher and its settings.
    game.put("Vuro.exe", "lanzador 15");
    game.put("orvel.ini", kSettings);

    launcher::updateOps update;
    update.settings.publicKeyHex = launcher::origintest::releaseKeyHex();
    update.settings.releaseURL = server.origin() + "/.release.json";
    update.settings.origins = server.origin();
    update.settings.build = 15;
    update.settings.open.http.caFile = caFile.path();
    update.checkClosed = [](const base::Path&) { return base::Error(); };
    update.startHelper = [](const base::Path&, std::string_view, std::string_view) { return base::errUpdateFailed; };

    std::printf("bench_startup: %d data files (%zu in the release), origin %s\n", count, files.size(),
                server.origin().c_str());
    const startResult install = startOnce(game.path(), update, *sink);
    if (!install.error.empty() || install.state != "credentials") {
        std::fprintf(stderr, "bench_startup: installation failed (state %s): %s\n", install.state.c_str(),
                     install.error.c_str());
        return 1;
    }
    std::printf("installation from one pack: %.2f s\n", install.seconds);

    std::size_t walked = 0;
    std::vector<double> ours, walks;
    std::int64_t hashed = 0, downloaded = 0;
    std::vector<std::string> uris;
    for (int round = 0; round <= 5; ++round) {
        double walk = statWalk(game.path(), walked);
        const std::size_t logged = server.accessLog().size();
        const startResult r = startOnce(game.path(), update, *sink);
        if (!r.error.empty() || r.state != "credentials") {
            std::fprintf(stderr, "bench_startup: start failed (state %s): %s\n", r.state.c_str(), r.error.c_str());
            return 1;
        }
        std::vector<std::string>* seen = round == 5 ? &uris : nullptr;
        const std::int64_t served = bytesServed(server, logged, seen);
        if (round == 0) continue;  // warm-up
        ours.push_back(r.seconds);
        walks.push_back(walk);
        hashed = std::max(hashed, r.hashBytes);
        downloaded = std::max(downloaded, served);
    }
    const double o = median(ours), b = median(walks);
    std::printf("up-to-date start to \"ready\": median %.3f s (rounds:", o);
    for (double s : ours) std::printf(" %.3f", s);
    std::printf(")\nplain stat walk of %zu files: median %.3f s\n", walked, b);
    std::printf("ratio start / stat walk: %.2fx (goal: at most 3x)\n", o / b);
    std::printf("bytes hashed per start: %lld (goal: 0)\n", static_cast<long long>(hashed));
    std::printf("bytes downloaded per start: %lld (goal: at most 65536); requests:",
                static_cast<long long>(downloaded));
    for (const std::string& u : uris) std::printf(" %s", u.c_str());
    std::printf("\n");
    return 0;
}
