// An update through orvel install against nginx on loopback, published with
// chunk indexes: a large file changed in a few KiB is patched, so what nginx
// sends for it is near the change, and the installed file is the new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <sstream>

#include "orvelplan/catalog/crypto.h"
#include "tests/orvel/orvel_fixture.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/nginx.h"
#include "tools/orvel/engine_commands.h"

namespace orvel::tooltest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHost = "127.0.0.71";
constexpr std::size_t kBig = 8u << 20;

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

struct NginxOrigin {
    Workspace w;
    ::testsupport::TempDir prefix{"orvel-parche-nginx"};
    ::testsupport::TempDir kit{"orvel-parche-kit"};
    orvelplan::testsupport::TestCA ca{"CA de prueba de parches"};
    orvelplan::testsupport::TempFile caFile{"orvel-parche-ca", ca.pem()};
    std::optional<::testsupport::Nginx> server;

    NginxOrigin() {
        fs::create_directories(w.origin);
        auto id = ca.issue("IP:127.0.0.71");
        server.emplace(kHost, w.origin, ::testsupport::pemOf(nullptr, id.cert.get()),
                       ::testsupport::pemOf(id.key.get(), nullptr), prefix.path());
    }
    void publish(int seq, const Files& files) {
        fs::remove_all(w.game);
        fs::create_directories(w.game);
        w.putGame(files);
        std::vector<std::string> args = w.publishArgs(seq, server->origin());
        args.insert(args.end(), {"--chunk-threshold", "1048576"});
        ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    base::Error install() {
        EngineOptions o;
        o.dir = kit.path();
        o.publicKeyHex = w.publicHex;
        o.releaseURL = server->origin() + "/.release.json";
        o.caFile = caFile.path();
        std::ostringstream out, err;
        base::Error e = runInstall(o, out, err);
        if (e) ADD_FAILURE() << e.text() << "\n" << out.str() << err.str();
        return e;
    }
};

TEST(PatchUpdate, LargeFileChangedInAFewKiBDownloadsNearTheChange) {
    if (!::testsupport::nginxAvailable()) GTEST_SKIP() << "no nginx";
    NginxOrigin o;
    ASSERT_TRUE(o.server->ok()) << o.server->error();
    const std::string before = randomBytes(kBig, 3);
    std::string after = before;
    after.replace(kBig / 2, 4096, randomBytes(4096, 4));

    Files one = sampleGame();
    one.push_back({"data/big.pak", before});
    o.publish(1, one);
    o.kit.put("Vuro.exe", "launcher v1");
    o.kit.put("orvel.ini", "[orvel]\nmode=account\n");
    ASSERT_FALSE(o.install());
    ASSERT_TRUE(fs::exists(o.w.origin / ".patches.json"));

    Files two = sampleGame();
    two.push_back({"data/big.pak", after});
    o.publish(2, two);
    const std::size_t seen = o.server->accessLog().size();
    ASSERT_FALSE(o.install());
    EXPECT_TRUE(o.kit.get("data/big.pak") == after);

    // What nginx sent for the new file's object, by range only.
    const std::string object = orvelplan::sha256Hex(after);
    std::int64_t sent = 0;
    int ranged = 0, whole = 0;
    const auto log = o.server->accessLog();
    for (std::size_t i = seen; i < log.size(); ++i) {
        const std::string& line = log[i];
        if (line.find(object) == std::string::npos || line.find("/chunks/") != std::string::npos) continue;
        std::istringstream fields(line);
        std::string uri, status, range, bytes;
        fields >> uri >> status >> range >> bytes;
        sent += std::stoll(bytes);
        (status == "206" ? ranged : whole)++;
    }
    EXPECT_EQ(whole, 0);
    EXPECT_GE(ranged, 1);
    EXPECT_GE(sent, 4096);
    EXPECT_LE(sent, 1 << 20) << "the patch should be near the change, not the file";
    std::cout << "patched " << kBig << " bytes with " << sent << " bytes in " << ranged << " ranged requests\n";
}

}  // namespace
}  // namespace orvel::tooltest
