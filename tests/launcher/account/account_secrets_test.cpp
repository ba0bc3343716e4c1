// The secrets of a whole sign-in never reach the launcher log: a device
// enrolled with a known password through the real client against a fake
// account service over pinned TLS, remembered, then a grant fetched and the
// game command logged with its log form.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "launcher/account/account_client.h"
#include "launcher/account/device_store.h"
#include "launcher/account/grant_entry.h"
#include "launcher/entry/launcher_log.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/net/http_client.h"
#include "tests/launcher/account_service_fixture.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

using namespace accounttest;

const std::string kPassword = "Contrasena-Muy-Secreta-913";
const std::string kHexPart = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kKey = std::string(deviceKeyPrefix) + "90210_" + kHexPart;
const std::string kGrant = "1987654321";

// Stands in for DPAPI where there is none: the data reversed, behind a tag.
base::Result<base::SecretBytes> reversing(std::span<const std::uint8_t> data, std::span<const std::uint8_t>,
                                          bool unprotect) {
    std::string s(reinterpret_cast<const char*>(data.data()), data.size());
    if (unprotect) {
        if (!s.starts_with("R:")) return base::fail(base::errInvalid);
        s.erase(0, 2);
    }
    std::reverse(s.begin(), s.end());
    if (!unprotect) s = "R:" + s;
    return base::SecretBytes::fromText(s);
}

// A fake account service over pinned TLS that enrols with kKey and grants
// kGrant, and the account settings that reach it.
struct SecretsService {
    static const Identity& identity() {
        static const AccountCA ca;
        static const Identity id = ca.issue({});
        return id;
    }
    AccountServer server{identity(), [](ServerConn& conn, const Received& req) {
                             std::string body = R"({"ok":true})";
                             if (req.target == "/v1/enroll") body = R"({"device_key":")" + kKey + R"("})";
                             if (req.target == "/v1/grant") body = R"({"grant":")" + kGrant + R"(","expires_in":60})";
                             (void)conn.write(orvelplan::testsupport::httpResponse(200, body));
                         }};
    config c = [this] {
        config out;
        out.Mode = "account";
        out.IP = "10.1.2.3";
        out.ServiceURL = server.origin();
        out.SPKI = spkiPin(identity().key.get());
        return out;
    }();
};

TEST(AccountSecrets, NoPasswordDeviceKeyOrGrantInTheLauncherLog) {
    ::testsupport::TempDir tmp("vuro-secrets");
    const std::string savedLocal = base::getEnv("LOCALAPPDATA");
    base::setEnv("LOCALAPPDATA", base::pathText(tmp.path()));
    ASSERT_EQ(openLauncherLog(base::pathText(tmp.path())), LogOpen::opened);

    SecretsService service;
    AccountServer& server = service.server;
    const config& c = service.c;
    const base::Context ctx = base::Context::background();

    // Sign in with the device remembered, then start from the remembered device.
    auto key = enrollDevice(ctx, "jugador", kPassword, true, c, reversing);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->view(), kKey);
    auto stored = storedAccount(c, reversing);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->username, "jugador");
    std::string commandLine;
    base::Error started = withAccountGrantContext(
        ctx, stored->key.span(),
        [&](std::span<const std::uint8_t> line, std::string_view logForm) {
            commandLine.assign(reinterpret_cast<const char*>(line.data()), line.size());
            logCommand(tmp.path() / "juego" / "VuroGame.exe", tmp.path() / "juego", logForm);
            return base::Error();
        },
        c);
    ASSERT_FALSE(started) << started.text();
    EXPECT_EQ(commandLine, kGrant + " 0 orvel:10.1.2.3");
    // The service did see them: the test would prove nothing otherwise.
    bool sawPassword = false;
    for (const Received& r : server.requests()) sawPassword |= r.body.find(kPassword) != std::string::npos;
    EXPECT_TRUE(sawPassword);
    closeLog();
    base::setEnv("LOCALAPPDATA", savedLocal);

    const std::string log = ::testsupport::slurp(tmp.path() / "Vuro" / "launcher.log");
    EXPECT_NE(log.find("acceso recordar=si"), std::string::npos) << log;
    EXPECT_NE(log.find("comando=VuroGame.exe <grant> 0 orvel:10.1.2.3 cwd=<paquete> verbo=runas"), std::string::npos)
        << log;
    for (const std::string& secret : {kPassword, kKey, kHexPart, kGrant}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
    }
}

// curl keeps its own copies of what passes through it (the request with the
// password, the answers with the device key and the grant); every block it
// frees must be zero by then.
TEST(AccountSecrets, CurlsFreedBuffersAreZero) {
    ::testsupport::TempDir tmp("vuro-secrets");
    const std::string savedLocal = base::getEnv("LOCALAPPDATA");
    base::setEnv("LOCALAPPDATA", base::pathText(tmp.path()));

    SecretsService service;
    const config& c = service.c;

    std::mutex mu;
    std::size_t blocks = 0, nonZeroAfter = 0;
    std::map<std::string, int> heldBefore;  // secret -> blocks that held it when curl freed them
    auto holds = [](std::span<const std::uint8_t> b, const std::string& s) {
        return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
    };
    orvelplan::observeFreedCurlBlocksForTests(
        [&](std::span<const std::uint8_t> asLeft, std::span<const std::uint8_t> afterWipe) {
            std::lock_guard lock(mu);
            ++blocks;
            if (std::any_of(afterWipe.begin(), afterWipe.end(), [](std::uint8_t b) { return b != 0; })) ++nonZeroAfter;
            for (const std::string& secret : {kPassword, kKey, kGrant}) heldBefore[secret] += holds(asLeft, secret);
        });
    const base::Context ctx = base::Context::background();
    auto key = enrollDevice(ctx, "jugador", kPassword, false, c, reversing);
    base::Error started = withAccountGrantContext(
        ctx, key ? key->span() : std::span<const std::uint8_t>(),
        [](std::span<std::uint8_t>, std::string_view) { return base::Error(); }, c);
    orvelplan::observeFreedCurlBlocksForTests(nullptr);
    base::setEnv("LOCALAPPDATA", savedLocal);

    ASSERT_TRUE(key) << key.error().text();
    ASSERT_FALSE(started) << started.text();
    EXPECT_GT(blocks, 0u);
    EXPECT_EQ(nonZeroAfter, 0u) << "of " << blocks << " blocks";
    // The hook saw curl's own copies: without it they would have gone back
    // to the heap as they were.
    EXPECT_GT(heldBefore[kPassword], 0) << "no freed block held the password";
    EXPECT_GT(heldBefore[kKey], 0) << "no freed block held the device key";
    EXPECT_GT(heldBefore[kGrant], 0) << "no freed block held the grant";
}

}  // namespace
}  // namespace launcher
