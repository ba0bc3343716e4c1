// Staging a large changed file from a patch against downloading it whole,
// both from nginx on 127.0.0.81:8443 in the same run. The old file is in the
// installation folder; the new one (and its chunk index, at the publisher's
// parameters) on the origin. Cases: (a) 4 KiB overwritten mid-file, (b) 4 KiB
// inserted at a third, (c) 100 scattered 4 KiB overwrites, (d) moved (the
// old path removed, the new one added) with one 4 KiB edit, (e) all new.
// Each staging runs in a child process, so its peak resident memory is its
// own (its growth over what it started with). Prints bytes sent by nginx (its access log), wall time and peak RSS.
//
//   build/native/bench_delta [MiB] [limit_rate]   (default 256, none; e.g. 256 12m)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvelplan/catalog/crypto.h"
#include "orvelplan/delta/chunk_index.h"
#include "orvelplan/slot/slot_stage.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ts = orvelplan::testsupport;
using Clock = std::chrono::steady_clock;

const std::string kIP = "127.0.0.81";

std::string randomBytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

class memoryReader final : public orvelplan::Reader {
public:
    explicit memoryReader(std::string_view s) : s_(s) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min(buf.size(), s_.size());
        std::memcpy(buf.data(), s_.data(), n);
        s_.remove_prefix(n);
        return n;
    }

private:
    std::string_view s_;
};

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
long statusKiB(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long v = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, std::strlen(key)) == 0) v = std::atol(line + std::strlen(key));
    }
    std::fclose(f);
    return v;
}

struct Case {
    const char* name;
    std::string after;
    bool moved = false;
};

struct Run {
    bool ok = false;
    double seconds = 0;
    long peakKiB = 0;
    std::int64_t sent = 0;
};

// Stages the case's new file into a fresh installation holding the old one,
// in a child process; with or without the patch map.
Run stage(const fs::path& work, const std::string& before, const Case& c, const orvelplan::patchMap* map,
          const std::string& caFile, ::testsupport::Nginx& nginx, const std::string& objectURL) {
    const fs::path dir = work / "kit";
    std::error_code ec;
    fs::remove_all(dir, ec);
    const std::string oldPath = c.moved ? "data/old.pak" : "data/big.pak";
    fs::create_directories(dir / "data");
    ::testsupport::put(dir / oldPath, before);
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    const std::size_t seen = nginx.accessLog().size();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        // The child starts with the parent's pages resident: its peak is
        // reset and measured from where it starts.
        { std::FILE* clear = std::fopen("/proc/self/clear_refs", "w"); if (clear) { std::fputs("5", clear); std::fclose(clear); } }
        const long startKiB = statusKiB("VmRSS:");
        orvelplan::OpenOptions opts;
        opts.http.caFile = caFile;
        std::vector<std::string> origins = {"https://" + kIP + ":8443"};
        static const orvelplan::SigningKey key = *orvelplan::SigningKey::generate();
        auto in = orvelplan::OpenSlotInstaller(
            dir, key.publicKey(), origins, [](std::string_view p) { return orvelplan::SafePath(p); }, opts);
        if (!in) {
            std::fprintf(stderr, "abrir: %s\n", in.error().text().c_str());
            ::_exit(2);
        }
        orvelplan::File f{"data/big.pak", objectURL, static_cast<std::int64_t>(c.after.size()),
                          orvelplan::sha256Hex(c.after)};
        orvelplan::slotPlan plan;
        plan.id = std::string(32, '7');
        const orvelplan::slotAsset old{orvelplan::sha256Hex(before), static_cast<std::int64_t>(before.size())};
        if (c.moved) {
            plan.changes.push_back({oldPath, "delete", old, std::nullopt, "", ""});
            plan.changes.push_back({f.path, "add", std::nullopt, orvelplan::assetOf(f), "", ""});
        } else {
            plan.changes.push_back({f.path, "replace", old, orvelplan::assetOf(f), "", ""});
        }
        std::unordered_map<std::string_view, const orvelplan::File*> files{{f.path, &f}};
        base::Error err = orvelplan::slotStage(*in, plan, files, std::nullopt, [] {}, map);
        if (err) std::fprintf(stderr, "%s: %s\n", c.name, err.text().c_str());
        const long peak = statusKiB("VmHWM:") - startKiB;
        if (::write(pipefd[1], &peak, sizeof peak) != sizeof peak) ::_exit(3);
        ::_exit(err ? 1 : 0);
    }
    ::close(pipefd[1]);
    long peak = 0;
    if (::read(pipefd[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.peakKiB = peak;
    const auto log = nginx.accessLog();
    for (std::size_t i = seen; i < log.size(); ++i) {
        // "uri status "range" bytes": the bytes are the last field.
        const auto last = log[i].rfind(' ');
        r.sent += std::atoll(log[i].c_str() + last + 1);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 256;
    const std::string limit = argc > 2 ? argv[2] : "";
    if (!::testsupport::nginxAvailable()) {
        std::fprintf(stderr, "nginx no esta instalado en %s\n", ::testsupport::kNginxBinary);
        return 1;
    }
    const std::size_t size = mib << 20;
    const std::string before = randomBytes(size, 1);
    std::vector<Case> cases;
    {
        std::string a = before;
        a.replace(size / 2, 4096, randomBytes(4096, 2));
        cases.push_back({"(a) 4 KiB overwritten mid-file", a});
        std::string b = before;
        b.insert(size / 3, randomBytes(4096, 3));
        cases.push_back({"(b) 4 KiB inserted at a third", b});
        std::string c = before;
        std::mt19937_64 gen(4);
        for (int i = 0; i < 100; ++i) c.replace(gen() % (size - 4096), 4096, randomBytes(4096, 100 + i));
        cases.push_back({"(c) 100 scattered 4 KiB edits", c});
        cases.push_back({"(d) moved with one 4 KiB edit", a, true});
        cases.push_back({"(e) all new", randomBytes(size, 5)});
    }

    ::testsupport::TempDir work("vuro-bench-delta");
    const fs::path docroot = work.path() / "origin";
    ts::TestCA ca("CA de banco de parches");
    ts::Identity id = ca.issue(("IP:" + kIP).c_str());
    ts::TempFile caFile("vuro-delta-bench-ca", ca.pem());
    fs::create_directories(docroot / "chunks");
    fs::create_directories(docroot / "objects");
    ::testsupport::Nginx nginx(kIP, docroot, ::testsupport::pemOf(nullptr, id.cert.get()),
                               ::testsupport::pemOf(id.key.get(), nullptr), work.path() / "nginx", 1,
                               limit.empty() ? std::string() : "limit_rate " + limit + ";");
    if (!nginx.ok()) {
        std::fprintf(stderr, "%s\n", nginx.error().c_str());
        return 1;
    }
    std::printf("file %zu MiB, nginx on %s%s\n", mib, nginx.origin().c_str(),
                limit.empty() ? "" : (", limit_rate " + limit).c_str());
    std::printf("%-34s %12s %12s %8s %8s %10s %10s %8s\n", "case", "whole KiB", "patch KiB", "ratio", "whole s",
                "patch s", "whole RSS", "patch RSS");
    int failures = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const std::string sha = orvelplan::sha256Hex(c.after);
        const std::string objectURL = nginx.origin() + "/objects/" + sha;
        ::testsupport::put(docroot / "objects" / sha, c.after);
        memoryReader r(c.after);
        auto index = orvelplan::buildChunkIndex(r, orvelplan::kChunkParams);
        if (!index) return 1;
        const std::string object = orvelplan::encodeChunkIndex(*index);
        const std::string objectSHA = orvelplan::sha256Hex(object);
        ::testsupport::put(docroot / "chunks" / objectSHA, object);
        orvelplan::patchMap map;
        map.schema = 1;
        map.channel = "orvel";
        map.indexes = {{sha, nginx.origin() + "/chunks/" + objectSHA, static_cast<std::int64_t>(object.size()),
                        objectSHA}};
        Run whole = stage(work.path(), before, c, nullptr, caFile.path(), nginx, objectURL);
        Run patch = stage(work.path(), before, c, &map, caFile.path(), nginx, objectURL);
        if (!whole.ok || !patch.ok) ++failures;
        std::printf("%-34s %12lld %12lld %7.2f%% %8.2f %10.2f %9ldK %7ldK%s\n", c.name,
                    static_cast<long long>(whole.sent / 1024), static_cast<long long>(patch.sent / 1024),
                    100.0 * static_cast<double>(patch.sent) / static_cast<double>(whole.sent), whole.seconds,
                    patch.seconds, whole.peakKiB, patch.peakKiB, whole.ok && patch.ok ? "" : "  FAILED");
        std::fflush(stdout);
        std::error_code ec;
        fs::remove(docroot / "objects" / sha, ec);
    }
    return failures == 0 ? 0 : 1;
}
