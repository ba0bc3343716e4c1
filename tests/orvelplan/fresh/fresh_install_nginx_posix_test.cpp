// First installations against nginx: a real static web server with its own
// range handling, on a loopback address and port 8443 like a production
// origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/shared_errors.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using namespace orvelplan::testing;

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// A release of 16 incompressible files of 1 MiB in 4 packs, published and
// served by nginx on ip:8443.
struct NginxOrigin {
    ::testsupport::TempDir docroot{"vuro-nginx-raiz"};
    ::testsupport::TempDir prefix{"vuro-nginx"};
    ::testsupport::TempDir sources{"vuro-nginx-fuentes"};
    orvelplan::testsupport::TestCA ca{"CA de prueba de nginx"};
    orvelplan::testsupport::TempFile caFile{"vuro-nginx-ca", ca.pem()};
    ::testsupport::PublishedRelease pub;
    std::map<std::string, std::string> content;
    std::optional<::testsupport::Nginx> server;
    std::string ip;

    explicit NginxOrigin(std::string address) : ip(std::move(address)) {
        const std::string origin = "https://" + ip + ":8443";
        std::vector<::testsupport::ReleaseSource> files;
        std::vector<std::vector<std::size_t>> packs(4);
        for (std::size_t i = 0; i < 16; ++i) {
            const std::string path = "data/p" + std::to_string(i / 4) + "/f" + std::to_string(i) + ".dat";
            content[path] = randomBytes(1 << 20, static_cast<unsigned>(100 + i));
            sources.put("f" + std::to_string(i), content[path]);
            files.push_back({path, sources.path() / ("f" + std::to_string(i))});
            packs[i / 4].push_back(i);
        }
        EXPECT_EQ(::testsupport::publishRelease(docroot.path(), files, packs, testKey(), origin, origin, 40, kNow, pub),
                  "");
        auto id = ca.issue(("IP:" + ip).c_str());
        server.emplace(ip, docroot.path(), ::testsupport::pemOf(nullptr, id.cert.get()),
                       ::testsupport::pemOf(id.key.get(), nullptr), prefix.path());
    }
    std::string catalogURL() const { return "https://" + ip + ":8443/.release.json"; }
    std::string packURI(std::size_t i) const { return "/packs/" + pub.index.packs.at(i).sha256 + ".tar.gz"; }
};

struct Folder {
    ::testsupport::TempDir dir{"vuro-nginx-juego"};
    Installer in;
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};

    explicit Folder(NginxOrigin& o) {
        dir.put("Vuro.exe", "lanzador del kit");
        dir.put("orvel.ini", "[kit]\n");
        OpenOptions opts;
        opts.http.caFile = o.caFile.path();
        std::vector<std::string> origins = {"https://" + o.ip + ":8443"};
        auto opened = OpenSlotInstaller(
            dir.path(), testPublic(), origins, [](std::string_view p) { return SafePath(p); }, opts);
        EXPECT_TRUE(opened) << opened.error().text();
        if (opened) in = std::move(*opened);
        in.Options.Now = &clock;
        in.Options.retryDelay = [](int) { return std::chrono::nanoseconds(0); };
    }
    void expectInstalled(const NginxOrigin& o) {
        for (const auto& [path, text] : o.content) EXPECT_TRUE(dir.get(path) == text) << path;
        EXPECT_EQ(dir.get("orvel.ini"), "[kit]\n");
        EXPECT_EQ(dir.get(".update/base.release.json"), o.pub.catalogEnvelope);
        auto fresh = readFresh(in);
        ASSERT_TRUE(fresh && *fresh);
        EXPECT_TRUE((*fresh)->complete);
    }
};

// The access log's lines for one request target.
std::vector<std::string> linesFor(const std::vector<std::string>& log, const std::string& uri) {
    std::vector<std::string> out;
    for (const std::string& l : log) {
        if (l.starts_with(uri + " ")) out.push_back(l);
    }
    return out;
}

TEST(FreshInstallNginx, WholeInstallation) {
    if (!::testsupport::nginxAvailable()) GTEST_SKIP() << "nginx no esta instalado en /usr/sbin/nginx";
    NginxOrigin o("127.0.0.21");
    ASSERT_TRUE(o.server->ok()) << o.server->error();
    Folder f(o);
    base::Error err = InstallFromOrigin(f.in, base::Context::background(), o.catalogURL());
    ASSERT_FALSE(err) << err.text();
    f.expectInstalled(o);
    const auto log = o.server->accessLog();
    for (std::size_t i = 0; i < 4; ++i) {
        auto lines = linesFor(log, o.packURI(i));
        ASSERT_EQ(lines.size(), 1u) << o.packURI(i);
        EXPECT_NE(lines[0].find(" 200 \"-\" "), std::string::npos) << lines[0];
    }
}

TEST(FreshInstallNginx, InterruptedInstallationResumesWithRanges) {
    if (!::testsupport::nginxAvailable()) GTEST_SKIP() << "nginx no esta instalado en /usr/sbin/nginx";
    NginxOrigin o("127.0.0.22");
    ASSERT_TRUE(o.server->ok()) << o.server->error();
    Folder f(o);
    f.in.Options.StageWorkers = 2;
    base::CancelScope scope = base::withCancel(base::Context::background());
    f.in.Options.InstallProgress = [&](std::int64_t, std::int64_t, std::int64_t bytes, std::int64_t total) {
        if (bytes * 10 > total * 6) scope.cancel();
    };
    base::Error err = InstallFromOrigin(f.in, scope.ctx, o.catalogURL());
    ASSERT_TRUE(err.is(base::errCanceled)) << err.text();

    auto fresh = readFresh(f.in);
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_FALSE((*fresh)->complete);
    const std::vector<std::string> done = (*fresh)->done;
    // What the interrupted downloads left behind.
    std::map<std::size_t, std::uintmax_t> parts;
    for (std::size_t i = 0; i < 4; ++i) {
        const fs::path part = f.dir.path() / store::packPart(o.pub.index.packs[i].sha256);
        if (fs::exists(part) && fs::file_size(part) > 0) parts[i] = fs::file_size(part);
    }
    ASSERT_FALSE(parts.empty()) << "ninguna descarga quedo a medias";
    // Cancelled in the middle of a download: at least one part is partial.
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [&](const auto& p) {
        return p.second < static_cast<std::uintmax_t>(o.pub.index.packs[p.first].size);
    }));
    const std::size_t before = o.server->accessLog().size();

    f.in.Options.InstallProgress = nullptr;
    err = InstallFromOrigin(f.in, base::Context::background(), o.catalogURL());
    ASSERT_FALSE(err) << err.text();
    f.expectInstalled(o);

    const auto all = o.server->accessLog();
    const std::vector<std::string> log(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    int ranged = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string& sha = o.pub.index.packs[i].sha256;
        auto lines = linesFor(log, o.packURI(i));
        if (std::find(done.begin(), done.end(), sha) != done.end()) {
            EXPECT_TRUE(lines.empty()) << "paquete terminado pedido otra vez: " << o.packURI(i);
            continue;
        }
        const auto size = static_cast<std::uintmax_t>(o.pub.index.packs[i].size);
        auto it = parts.find(i);
        if (it != parts.end() && it->second == size) {
            // Downloaded whole before the interruption: only checked and unpacked.
            EXPECT_TRUE(lines.empty()) << o.packURI(i);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << o.packURI(i);
        if (it != parts.end()) {
            const std::string want = " 206 \"bytes=" + std::to_string(it->second) + "-\" " +
                                     std::to_string(o.pub.index.packs[i].size - static_cast<std::int64_t>(it->second));
            EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0] << " (esperado" << want << ")";
            ++ranged;
        }
    }
    EXPECT_GT(ranged, 0);
}

}  // namespace
}  // namespace orvelplan
