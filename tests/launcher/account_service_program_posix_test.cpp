// The stand-alone fake account service, run as its own process and talked to
// by the launcher's own account client, as the end-to-end tests use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/shared_errors.h"
#include "launcher/account/account_client.h"
#include "launcher/entry/build_settings.h"
#include "tests/launcher/account_service_program.h"

namespace launcher {
namespace {

using accounttest::AccountServiceProgram;
using accounttest::RequestRecord;

constexpr const char* kIP = "127.0.74.1";
const std::string kBadCredentials = "credenciales incorrectas o acceso rechazado";
const std::string kUnavailable = "servicio no disponible o certificado TLS rechazado";

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string textOf(const base::Result<base::SecretBytes>& r) {
    return r ? std::string(r->view()) : "error: " + r.error().text();
}

base::Result<base::SecretBytes> enroll(const config& c, std::string_view user, std::string_view password) {
    const accountField body[] = {
        {.name = "username", .text = user},
        {.name = "password", .text = password},
        {.name = "launcher_version", .number = launcherBuild(), .isNumber = true},
    };
    return accountRequest(base::Context::background(), "/v1/enroll", body, true, c);
}

base::Result<base::SecretBytes> grant(const config& c, std::string_view key, const accountClientOptions& opt = {}) {
    return fetchGrantContextWith(base::Context::background(), bytes(key), c, opt);
}

bool online(const config& c) {
    return serviceOnline(base::Context::background(), c);
}

// One service program in a folder of its own.
struct Service {
    explicit Service(std::vector<std::string> extra = {"--user", "ana:secreto"},
                     const testsupport::TempDir* at = nullptr)
        : program(VURO_ACCOUNT_SERVICE, (at ? at : &dir)->path(), std::string(kIP) + ":0", extra) {}
    testsupport::TempDir dir{"vuro-account-service"};
    AccountServiceProgram program;
};

bool exitedCleanly(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AccountServiceProgram, EnrollGrantAndHealthPassThePinCheckWithThePrintedPin) {
    Service s;
    ASSERT_TRUE(s.program.ready());
    const config c = s.program.settings();
    EXPECT_EQ(s.program.serviceURL().rfind(std::string("https://") + kIP + ":", 0), 0u) << s.program.serviceURL();
    EXPECT_EQ(s.dir.get("tls/pin.txt"), s.program.pin() + "\n");

    const auto key = enroll(c, "ana", "secreto");
    ASSERT_TRUE(key) << key.error().text();
    const std::string keyText(key->view());
    EXPECT_TRUE(deviceKeyValid(keyText)) << keyText;
    EXPECT_TRUE(keyText.starts_with(deviceKeyPrefix)) << keyText;

    const auto g = grant(c, keyText);
    ASSERT_TRUE(g) << g.error().text();
    const std::string grantText(g->view());
    EXPECT_FALSE(grantText.empty());
    EXPECT_EQ(grantText.find_first_not_of("0123456789"), std::string::npos) << grantText;

    // The grant as the game receives it.
    std::string line;
    const base::Error err = withAccountGrantContext(
        base::Context::background(), key->span(),
        [&](std::span<std::uint8_t> commandLine, std::string_view) {
            line.assign(commandLine.begin(), commandLine.end());
            return base::Error{};
        },
        c);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(line.ends_with(" 0 orvel:10.0.0.5")) << line;
    EXPECT_TRUE(online(c));

    // Everything the client sent, as the program recorded it.
    const std::string version = std::to_string(launcherBuild());
    const std::vector<RequestRecord> log = s.program.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/v1/enroll");
    EXPECT_EQ(log[0].contentType, "application/json");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].body, R"({"username":"ana","password":"secreto","launcher_version":)" + version + "}");
    EXPECT_EQ(log[0].answer, R"({"device_key":")" + keyText + R"("})");
    EXPECT_EQ(log[1].path, "/v1/grant");
    EXPECT_EQ(log[1].status, 200);
    EXPECT_EQ(log[1].body, R"({"key":")" + keyText + R"(","launcher_version":)" + version + "}");
    EXPECT_EQ(log[1].answer, R"({"grant":")" + grantText + R"(","expires_in":60})");
    EXPECT_EQ(log[2].path, "/v1/grant");
    EXPECT_EQ(log[3].method, "GET");
    EXPECT_EQ(log[3].path, "/v1/health");
    EXPECT_EQ(log[3].status, 200);
    EXPECT_EQ(log[3].answer, R"({"ok":true})");

    // The pin is checked, not just accepted: one other digit fails the handshake.
    config other = c;
    other.SPKI[0] = other.SPKI[0] == '0' ? '1' : '0';
    EXPECT_EQ(textOf(enroll(other, "ana", "secreto")),
              "error: certificado del servicio: pin SPKI incorrecto; contacta al administrador");
    EXPECT_FALSE(online(other));
    EXPECT_EQ(s.program.requests().size(), 4u);

    EXPECT_TRUE(exitedCleanly(s.program.stop()));
}

TEST(AccountServiceProgram, RefusesOtherCredentialsKeysAndShapes) {
    Service s({"--user", "ana:secreto", "--user", "luis:con:dos puntos"});
    ASSERT_TRUE(s.program.ready());
    const config c = s.program.settings();
    const std::string stranger = std::string(deviceKeyPrefix) + "1_" + std::string(64, 'a');
    const accountField otherShape[] = {{.name = "user", .text = "ana"}};

    struct Case {
        const char* name;
        std::function<base::Result<base::SecretBytes>()> call;
        std::string want;
        int status;
    };
    const Case cases[] = {
        {"wrong password", [&] { return enroll(c, "ana", "otra"); }, "error: " + kBadCredentials, 401},
        {"unknown user", [&] { return enroll(c, "eva", "secreto"); }, "error: " + kBadCredentials, 401},
        {"key not issued here", [&] { return grant(c, stranger); }, "error: " + kBadCredentials, 401},
        {"body of another shape",
         [&] { return accountRequest(base::Context::background(), "/v1/enroll", otherShape, true, c); },
         "error: " + kBadCredentials, 400},
        {"another path", [&] { return accountRequest(base::Context::background(), "/v1/other", otherShape, true, c); },
         "error: " + kBadCredentials, 404},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(textOf(k.call()), k.want) << k.name;
        const auto log = s.program.requests();
        ASSERT_FALSE(log.empty()) << k.name;
        EXPECT_EQ(log.back().status, k.status) << k.name;
    }
    // The password is everything after the first colon.
    const auto key = enroll(c, "luis", "con:dos puntos");
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_TRUE(grant(c, std::string(key->view())));
    EXPECT_TRUE(exitedCleanly(s.program.stop()));
}

// Each switch gives the client the error it gives for a real service doing
// the same; switches are per call and the service answers properly again
// once they are cleared.
TEST(AccountServiceProgram, SwitchesGiveTheClientsErrors) {
    Service s;
    ASSERT_TRUE(s.program.ready());
    const config c = s.program.settings();
    const auto enrolled = enroll(c, "ana", "secreto");
    ASSERT_TRUE(enrolled) << enrolled.error().text();
    const std::string key(enrolled->view());

    enum Call { Enroll, Grant, Health };
    struct Case {
        const char* control;
        Call call;
        std::string want;  // the error text; "ok" for success; "online"/"offline" for health
        int status;        // as recorded
    };
    const std::string update = "actualiza el lanzador para entrar";
    const std::string tooMany = "demasiados intentos; espera unos minutos antes de reintentar";
    const Case cases[] = {
        {"enroll=401", Enroll, kBadCredentials, 401},
        {"enroll=403", Enroll, kBadCredentials, 403},
        {"grant=401", Grant, kBadCredentials, 401},
        {"grant=403", Grant, kBadCredentials, 403},
        // A failing service is no refusal (the launcher would forget the device).
        {"enroll=500", Enroll, kUnavailable, 500},
        {"grant=503", Grant, kUnavailable, 503},
        {"grant=404", Grant, kBadCredentials, 404},
        {"enroll=426", Enroll, update, 426},
        {"grant=426", Grant, update, 426},
        {"enroll=429", Enroll, tooMany, 429},
        {"grant=429", Grant, tooMany, 429},
        {"enroll=malformed", Enroll, kBadCredentials, 200},
        {"grant=malformed", Grant, "respuesta de cuentas invalida", 200},
        {"enroll=close", Enroll, kUnavailable, 0},
        {"grant=302", Grant, kUnavailable, 302},
        {"health=500", Health, "offline", 500},
        {"health=malformed", Health, "offline", 200},
        {"health=false", Health, "offline", 200},
        {"health=close", Health, "offline", 0},
        {"# refusing enrollment only\nenroll=403\n", Grant, "ok", 200},
        {"enroll=403\n", Health, "online", 200},
        {"", Enroll, "ok", 200},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(s.program.set(k.control), k.control);
        std::string got;
        if (k.call == Health) {
            got = online(c) ? "online" : "offline";
        } else {
            const auto r = k.call == Enroll ? enroll(c, "ana", "secreto") : grant(c, key);
            got = r ? "ok" : r.error().text();
        }
        EXPECT_EQ(got, k.want) << k.control;
        const auto log = s.program.requests();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().path, k.call == Enroll  ? "/v1/enroll"
                                   : k.call == Grant ? "/v1/grant"
                                                     : "/v1/health")
            << k.control;
        EXPECT_EQ(log.back().status, k.status) << k.control;
    }
    EXPECT_TRUE(exitedCleanly(s.program.stop()));
}

TEST(AccountServiceProgram, ControlTextNotUnderstoodKeepsTheSwitches) {
    Service s;
    ASSERT_TRUE(s.program.ready());
    ASSERT_EQ(s.program.set("enroll=429"), "enroll=429");
    EXPECT_EQ(s.program.set("enroll=maybe"), "refused: unknown action in enroll=maybe\n");
    EXPECT_EQ(s.program.set("gran=401"), "refused: unknown line gran=401\n");
    EXPECT_EQ(textOf(enroll(s.program.settings(), "ana", "secreto")),
              "error: demasiados intentos; espera unos minutos antes de reintentar");
    EXPECT_TRUE(exitedCleanly(s.program.stop()));
}

// Whether a TCP connection to the service's address is refused outright.
bool refused(const std::string& serviceURL) {
    const auto colon = serviceURL.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(serviceURL.substr(colon + 1))));
    ::inet_pton(AF_INET, kIP, &a.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool no = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return no;
}

TEST(AccountServiceProgram, DownRefusesConnectionsAndComesBackOnTheSamePort) {
    Service s;
    ASSERT_TRUE(s.program.ready());
    const config c = s.program.settings();
    const auto key = enroll(c, "ana", "secreto");
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_FALSE(refused(s.program.serviceURL()));

    ASSERT_EQ(s.program.set("down=1"), "down=1");
    EXPECT_TRUE(refused(s.program.serviceURL()));
    EXPECT_EQ(textOf(enroll(c, "ana", "secreto")), "error: " + kUnavailable);
    EXPECT_EQ(textOf(grant(c, std::string(key->view()))), "error: " + kUnavailable);
    EXPECT_FALSE(online(c));

    ASSERT_EQ(s.program.set("down=0"), "down=0");
    EXPECT_TRUE(online(c));
    // Same port, same certificate, and the keys issued before still hold.
    EXPECT_TRUE(grant(c, std::string(key->view())));
    const auto log = s.program.requests();
    ASSERT_EQ(log.size(), 3u);  // nothing reached it while it was down
    EXPECT_EQ(log[1].path, "/v1/health");
    EXPECT_TRUE(exitedCleanly(s.program.stop()));
}

TEST(AccountServiceProgram, SlowAnswerRunsIntoTheClientsTimeoutAndSigtermStillStopsIt) {
    Service s;
    ASSERT_TRUE(s.program.ready());
    const config c = s.program.settings();
    const auto key = enroll(c, "ana", "secreto");
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_EQ(s.program.set("slow=600000"), "slow=600000");
    accountClientOptions quick;
    quick.requestTimeout = std::chrono::milliseconds(300);
    const auto r = grant(c, std::string(key->view()), quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kUnavailable);
    EXPECT_TRUE(r.error().is(errAccountTimeout));
    // The answer it is still waiting to give does not hold up the stop.
    EXPECT_TRUE(exitedCleanly(s.program.stop()));
}

// With the same TLS folder and seed, a restarted service has the same pin and
// accepts the keys it issued before; with another seed it does not.
TEST(AccountServiceProgram, RestartKeepsPinAndKeysWithTheSameFolderAndSeed) {
    testsupport::TempDir dir("vuro-account-restart");
    const std::vector<std::string> args = {"--user", "ana:secreto", "--seed", "semilla"};
    std::string pin, key;
    {
        Service first(args, &dir);
        ASSERT_TRUE(first.program.ready());
        pin = first.program.pin();
        const auto k = enroll(first.program.settings(), "ana", "secreto");
        ASSERT_TRUE(k) << k.error().text();
        key = std::string(k->view());
        EXPECT_TRUE(exitedCleanly(first.program.stop()));
    }
    EXPECT_FALSE(dir.get("tls/ca.pem").empty());
    {
        Service again(args, &dir);
        ASSERT_TRUE(again.program.ready());
        EXPECT_EQ(again.program.pin(), pin);
        EXPECT_TRUE(grant(again.program.settings(), key));
    }
    {
        Service other({"--user", "ana:secreto", "--seed", "otra"}, &dir);
        ASSERT_TRUE(other.program.ready());
        EXPECT_EQ(textOf(grant(other.program.settings(), key)), "error: " + kBadCredentials);
    }
}

}  // namespace
}  // namespace launcher
