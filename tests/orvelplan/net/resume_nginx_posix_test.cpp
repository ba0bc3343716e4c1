// Large downloads against nginx on loopback: a staged file over a slow link
// whose connection drops part-way resumes with a range and is verified whole,
// and a disk that fills during a download is reported as a space problem.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using namespace orvelplan::testing;

constexpr const char* kFront = "127.0.0.41";  // what the launcher connects to
constexpr const char* kBack = "127.0.0.42";   // nginx
const std::string kStage = ".update/tx/0123456789abcdef0123456789abcdef/s/data/big.bin";

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

int listenOn(const char* ip) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8443);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int connectTo(const char* ip) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8443);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A TCP relay from kFront:8443 to nginx on kBack:8443 that drops the first
// connection once it has passed cutAfter bytes towards the client: a flaky
// link, cut in the middle of a TLS record or not, as a network would.
class CuttingRelay {
public:
    explicit CuttingRelay(std::size_t cutAfter) : cutAfter_(cutAfter), listener_(listenOn(kFront)) {
        if (listener_ >= 0) accepter_ = std::thread([this] { acceptLoop(); });
    }
    ~CuttingRelay() {
        stop_ = true;
        if (accepter_.joinable()) accepter_.join();
        for (auto& t : pipes_) t.join();
        if (listener_ >= 0) ::close(listener_);
    }
    bool ok() const { return listener_ >= 0; }
    int cuts() const { return cuts_.load(); }

private:
    void acceptLoop() {
        int n = 0;
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            const bool cut = n++ == 0;
            pipes_.emplace_back([this, client, cut] { relay(client, cut); });
        }
    }
    void relay(int client, bool cut) {
        int server = connectTo(kBack);
        std::size_t down = 0;
        char buf[16384];
        // Bounded: every wait is short and the test ends the relay.
        while (server >= 0 && !stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents) {
                ssize_t r = ::recv(client, buf, sizeof buf, 0);
                if (r <= 0 || ::send(server, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL) != r) break;
            }
            if (p[1].revents) {
                std::size_t want = sizeof buf;
                if (cut) want = std::min(want, cutAfter_ - down);
                ssize_t r = ::recv(server, buf, want, 0);
                if (r <= 0 || ::send(client, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL) != r) break;
                down += static_cast<std::size_t>(r);
                if (cut && down >= cutAfter_) {
                    ++cuts_;
                    break;
                }
            }
        }
        if (server >= 0) ::close(server);
        ::close(client);
    }

    std::size_t cutAfter_;
    int listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> cuts_{0};
    std::thread accepter_;
    std::vector<std::thread> pipes_;
};

// nginx with its own certificate (both loopback addresses in it) serving one
// large file, at most rate per connection.
struct SlowOrigin {
    ::testsupport::TempDir docroot{"vuro-reanudar-raiz"};
    ::testsupport::TempDir prefix{"vuro-reanudar-nginx"};
    orvelplan::testsupport::TestCA ca{"CA de prueba de reanudacion"};
    orvelplan::testsupport::TempFile caFile{"vuro-reanudar-ca", ca.pem()};
    std::string body;
    std::optional<::testsupport::Nginx> server;

    SlowOrigin(std::size_t size, const std::string& rate) : body(randomBytes(size, 41)) {
        docroot.put("objects/big.bin", body);
        auto id = ca.issue("IP:127.0.0.41,IP:127.0.0.42");
        server.emplace(kBack, docroot.path(), ::testsupport::pemOf(nullptr, id.cert.get()),
                       ::testsupport::pemOf(id.key.get(), nullptr), prefix.path(), 1, "limit_rate " + rate + ";");
    }
    stageEntry entry() const {
        return {"data/big.bin", std::string("https://") + kFront + ":8443/objects/big.bin",
                static_cast<std::int64_t>(body.size()), sha256Hex(body)};
    }
};

// A store in folder whose client trusts the origin's CA.
base::Result<Installer> openStore(const fs::path& folder, const SlowOrigin& o) {
    OpenOptions opts;
    opts.http.caFile = o.caFile.path();
    std::vector<std::string> origins = {std::string("https://") + kFront + ":8443"};
    auto in = OpenSlotInstaller(folder, testPublic(), origins, nullptr, opts);
    if (in) in->Options.retryDelay = [](int) { return std::chrono::nanoseconds(0); };
    return in;
}

// The access log's lines for one request target.
std::vector<std::string> linesFor(const std::vector<std::string>& log, const std::string& uri) {
    std::vector<std::string> out;
    for (const std::string& l : log) {
        if (l.starts_with(uri + " ")) out.push_back(l);
    }
    return out;
}

TEST(ResumeNginx, SlowFlakyLinkResumesAStagedFileWithoutFetchingAByteTwice) {
    if (!::testsupport::nginxAvailable()) GTEST_SKIP() << "nginx no esta instalado en /usr/sbin/nginx";
    SlowOrigin o(3 << 20, "2m");
    ASSERT_TRUE(o.server->ok()) << o.server->error();
    CuttingRelay relay(1 << 20);
    ASSERT_TRUE(relay.ok()) << "no se pudo escuchar en " << kFront << ":8443: " << std::strerror(errno);
    ::testsupport::TempDir dir{"vuro-reanudar-juego"};
    auto in = openStore(dir.path(), o);
    ASSERT_TRUE(in) << in.error().text();
    ASSERT_FALSE(slotParents(*in, kStage));
    std::int64_t written = 0;
    in->Options.diskWrite = [&](std::string_view, std::size_t n) {
        written += static_cast<std::int64_t>(n);
        return base::Error();
    };
    const stageEntry e = o.entry();
    auto fp = slotStageFile(*in, in->ctx(), kStage, std::nullopt, nullptr, nullptr, e);
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(relay.cuts(), 1);
    EXPECT_TRUE(dir.get(kStage) == o.body);
    // Every byte of the file reached the disk exactly once.
    EXPECT_EQ(written, e.size);

    o.server->stop();  // the access log is complete
    const auto lines = linesFor(o.server->accessLog(), "/objects/big.bin");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" 200 \"-\" "), std::string::npos) << lines[0];
    // The second asks for the rest and gets exactly that.
    const std::string& ranged = lines[1];
    const auto from = ranged.find("\"bytes=");
    ASSERT_NE(from, std::string::npos) << ranged;
    const std::int64_t have = std::stoll(ranged.substr(from + 7));
    EXPECT_GT(have, 0);
    const std::string want = " 206 \"bytes=" + std::to_string(have) + "-\" " + std::to_string(e.size - have);
    EXPECT_NE(ranged.find(want), std::string::npos) << ranged << " (esperado" << want << ")";
}

// A tmpfs of size bytes mounted on a fresh folder, unmounted when it goes.
struct SmallDisk {
    ::testsupport::TempDir mountPoint{"vuro-disco-lleno"};
    bool mounted = false;
    std::string why;
    explicit SmallDisk(const std::string& size) {
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted = true;
        } else {
            why = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted) ::umount2(mountPoint.path().c_str(), MNT_DETACH);
    }
    fs::path folder() const { return mountPoint.path(); }
};

TEST(ResumeNginx, FullDiskWhileStagingIsASpaceError) {
    if (!::testsupport::nginxAvailable()) GTEST_SKIP() << "nginx no esta instalado en /usr/sbin/nginx";
    SmallDisk disk("1m");
    if (!disk.mounted) GTEST_SKIP() << "no se puede montar un tmpfs aqui (" << disk.why << ")";
    SlowOrigin o(3 << 20, "0");
    ASSERT_TRUE(o.server->ok()) << o.server->error();
    CuttingRelay relay(std::size_t(1) << 40);  // never cuts
    ASSERT_TRUE(relay.ok());
    auto in = openStore(disk.folder(), o);
    ASSERT_TRUE(in) << in.error().text();
    ASSERT_FALSE(slotParents(*in, kStage));
    auto fp = slotStageFile(*in, in->ctx(), kStage, std::nullopt, nullptr, nullptr, o.entry());
    ASSERT_FALSE(fp);
    EXPECT_TRUE(fp.error().is(base::errNoSpaceForUpdate)) << fp.error().text();
    EXPECT_TRUE(fp.error().is(base::errNoSpace)) << fp.error().text();
    EXPECT_FALSE(fp.error().is(base::errCatalogDownload)) << fp.error().text();
    EXPECT_FALSE(isRetryable(fp.error())) << fp.error().text();
    o.server->stop();
    // Not retried as a network failure: one request.
    EXPECT_EQ(linesFor(o.server->accessLog(), "/objects/big.bin").size(), 1u);
}

TEST(ResumeNginx, FullDiskDuringAPackDownloadIsASpaceError) {
    if (!::testsupport::nginxAvailable()) GTEST_SKIP() << "nginx no esta instalado en /usr/sbin/nginx";
    SmallDisk disk("2m");
    if (!disk.mounted) GTEST_SKIP() << "no se puede montar un tmpfs aqui (" << disk.why << ")";
    ::testsupport::TempDir docroot{"vuro-lleno-raiz"};
    ::testsupport::TempDir prefix{"vuro-lleno-nginx"};
    ::testsupport::TempDir sources{"vuro-lleno-fuentes"};
    orvelplan::testsupport::TestCA ca{"CA de prueba de disco lleno"};
    orvelplan::testsupport::TempFile caFile{"vuro-lleno-ca", ca.pem()};
    const std::string origin = std::string("https://") + kBack + ":8443";
    std::vector<::testsupport::ReleaseSource> files;
    std::vector<std::vector<std::size_t>> packs(2);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string name = "f" + std::to_string(i);
        sources.put(name, randomBytes(1 << 20, static_cast<unsigned>(200 + i)));
        files.push_back({"data/" + name + ".dat", sources.path() / name});
        packs[i / 2].push_back(i);
    }
    ::testsupport::PublishedRelease pub;
    ASSERT_EQ(::testsupport::publishRelease(docroot.path(), files, packs, testKey(), origin, origin, 40, kNow, pub), "");
    auto id = ca.issue("IP:127.0.0.42");
    ::testsupport::Nginx server(kBack, docroot.path(), ::testsupport::pemOf(nullptr, id.cert.get()),
                                ::testsupport::pemOf(id.key.get(), nullptr), prefix.path());
    ASSERT_TRUE(server.ok()) << server.error();

    const fs::path game = disk.folder() / "juego";
    fs::create_directories(game);
    std::ofstream(game / "Vuro.exe") << "lanzador del kit";
    std::ofstream(game / "orvel.ini") << "[kit]\n";
    OpenOptions opts;
    opts.http.caFile = caFile.path();
    std::vector<std::string> origins = {origin};
    auto in = OpenSlotInstaller(game, testPublic(), origins, [](std::string_view p) { return SafePath(p); }, opts);
    ASSERT_TRUE(in) << in.error().text();
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
    in->Options.Now = &clock;
    in->Options.retryDelay = [](int) { return std::chrono::nanoseconds(0); };
    in->Options.StageWorkers = 1;
    // The space check passes: the disk fills while the packs come in, as when
    // something else writes to the same volume.
    in->Options.SpaceAvailable = []() -> base::Result<std::uint64_t> { return std::uint64_t(1) << 40; };
    base::Error err = InstallFromOrigin(*in, base::Context::background(), origin + "/.release.json");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errNoSpaceForUpdate)) << err.text();
    EXPECT_TRUE(err.is(base::errNoSpace)) << err.text();
    EXPECT_FALSE(err.is(base::errCatalogDownload)) << err.text();
    server.stop();
    // No pack was asked for twice: a full disk is not retried.
    const auto log = server.accessLog();
    for (const auto& p : pub.index.packs) {
        EXPECT_LE(linesFor(log, "/packs/" + p.sha256 + ".tar.gz").size(), 1u) << p.sha256;
    }
}

}  // namespace
}  // namespace orvelplan
