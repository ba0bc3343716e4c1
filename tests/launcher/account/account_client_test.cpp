#include "launcher/account/account_client.h"

#include <gtest/gtest.h>

#include <future>

#include "base/shared_errors.h"
#include "base/text.h"
#include "launcher/entry/build_settings.h"
#include "tests/launcher/account_service_fixture.h"

namespace launcher {
namespace {

using namespace accounttest;

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kKey = std::string(deviceKeyPrefix) + "4711_" + kHex;
const std::string kGrantAnswer = R"({"grant":"123456","expires_in":60})";

const AccountCA& testCA() {
    static const AccountCA ca;
    return ca;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

config pinned(const AccountServer& s, std::string pin) {
    config c;
    c.Mode = "account";
    c.IP = "10.0.0.5";
    c.ServiceURL = s.origin();
    c.SPKI = std::move(pin);
    return c;
}

// A pinned service answering every request with the status and body.
struct Service {
    explicit Service(AccountServer::Handler h, CertShape shape = {})
        : id(testCA().issue(shape)), server(id, std::move(h)), cfg(pinned(server, spkiPin(id.key.get()))) {}
    Identity id;
    AccountServer server;
    config cfg;
};

std::string grantOf(const base::Result<base::SecretBytes>& r) {
    return r ? std::string(r->view()) : "error: " + r.error().text();
}

base::Result<base::SecretBytes> grant(const config& c, const accountClientOptions& opt = {}) {
    return fetchGrantContextWith(base::Context::background(), bytes(kKey), c, opt);
}

base::Result<base::SecretBytes> enroll(const config& c, const accountClientOptions& opt = {}) {
    const accountField body[] = {
        {.name = "username", .text = "ana"},
        {.name = "password", .text = "p\"w\\1"},
        {.name = "launcher_version", .number = launcherBuild(), .isNumber = true},
    };
    return accountRequestWith(base::Context::background(), "/v1/enroll", body, true, c, opt);
}

// A well-behaved service: each of the three calls gets its proper answer.
void properAnswers(ServerConn& conn, const Received& req) {
    std::string body = R"({"ok":true})";
    if (req.target == "/v1/enroll") body = R"({"device_key":")" + kKey + R"("})";
    if (req.target == "/v1/grant") body = kGrantAnswer;
    (void)conn.write(orvelplan::testsupport::httpResponse(200, body));
}

// The error is the unavailability error (same text) and wraps cause.
void expectUnavailable(const base::Result<base::SecretBytes>& r, const base::Error& cause, const std::string& name) {
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(), base::errServiceUnavailable.text()) << name;
    EXPECT_TRUE(r.error().is(base::errServiceUnavailable)) << name;
    if (cause) {
        EXPECT_TRUE(r.error().is(cause)) << name << ": " << cause.text();
    }
}

TEST(AccountKey, PatternTable) {
    struct Case {
        std::string key;
        bool ok;
    };
    const std::string p(deviceKeyPrefix);
    const Case cases[] = {
        {kKey, true},
        {p + "1_" + kHex, true},
        {p + "9999999999_" + kHex, true},
        {p + "12345678901_" + kHex, false},  // 11 digits
        {p + "0_" + kHex, false},
        {p + "01_" + kHex, false},
        {p + "_" + kHex, false},
        {p + "1_" + kHex.substr(1), false},
        {p + "1_" + kHex + "0", false},
        {p + "1_" + base::asciiLower(kHex).replace(0, 1, "A"), false},
        {p + "1_" + std::string(63, 'a') + "g", false},
        {"XX1_1_" + kHex, false},
        {base::asciiLower(p) + "1_" + kHex, false},
        {p + "1-" + kHex, false},
        {kKey + "\n", false},
        {" " + kKey, false},
        {std::string(kKey).replace(10, 1, std::string(1, '\0')), false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(deviceKeyValid(c.key), c.ok) << base::quote(c.key);
}

// The pin check and the ordinary verification, certificate by certificate.
TEST(AccountClient, TrustTable) {
    struct Case {
        const char* name;
        CertShape shape;
        bool pinOtherKey;  // the server's key is not the pinned one
        bool pki;
        const char* host;  // in ServiceURL
        const base::Error* want;
        const base::Error* cause;
    };
    const base::Error none;
    const Case cases[] = {
        {"pinned key", {}, false, false, "127.0.0.1", nullptr, nullptr},
        {"pinned key by name", {}, false, false, "localhost", nullptr, nullptr},
        {"pinned key, self-signed", {.selfSigned = true}, false, false, "127.0.0.1", nullptr, nullptr},
        {"any usage", {.eku = "anyExtendedKeyUsage"}, false, false, "127.0.0.1", nullptr, nullptr},
        {"serverAuth among others", {.eku = "clientAuth,serverAuth"}, false, false, "127.0.0.1", nullptr, nullptr},
        {"expired",
         {.notBefore = -2 * 86400, .notAfter = -86400},
         false,
         false,
         "127.0.0.1",
         &base::errServiceUnavailable,
         &errCertValidity},
        {"not yet valid",
         {.notBefore = 86400, .notAfter = 2 * 86400},
         false,
         false,
         "127.0.0.1",
         &base::errServiceUnavailable,
         &errCertValidity},
        {"other address",
         {.altNames = "IP:127.0.0.2,DNS:cuentas.example"},
         false,
         false,
         "127.0.0.1",
         &base::errServiceUnavailable,
         &errCertName},
        {"other name",
         {.altNames = "IP:127.0.0.1"},
         false,
         false,
         "localhost",
         &base::errServiceUnavailable,
         &errCertName},
        {"no key usage",
         {.eku = nullptr},
         false,
         false,
         "127.0.0.1",
         &base::errServiceUnavailable,
         &errCertNoServerAuth},
        {"client usage only",
         {.eku = "clientAuth"},
         false,
         false,
         "127.0.0.1",
         &base::errServiceUnavailable,
         &errCertNoServerAuth},
        {"other key from the trusted CA", {}, true, false, "127.0.0.1", &base::errPinMismatch, nullptr},
        {"other key, also expired: the pin comes first",
         {.notBefore = -2 * 86400, .notAfter = -86400},
         true,
         false,
         "127.0.0.1",
         &base::errPinMismatch,
         nullptr},
        {"pki, CA-signed", {}, false, true, "127.0.0.1", nullptr, nullptr},
        {"pki, self-signed", {.selfSigned = true}, false, true, "127.0.0.1", &base::errServiceUnavailable, nullptr},
        {"pki, other name",
         {.altNames = "DNS:cuentas.example"},
         false,
         true,
         "127.0.0.1",
         &base::errServiceUnavailable,
         nullptr},
        {"pki, expired",
         {.notBefore = -2 * 86400, .notAfter = -86400},
         false,
         true,
         "127.0.0.1",
         &base::errServiceUnavailable,
         nullptr},
    };
    TempFile caFile("cuentas-ca", testCA().pem());
    accountClientOptions opt;
    opt.testCAFile = caFile.path();
    for (const Case& tc : cases) {
        PkeyPtr pinnedKey = newKey();
        Identity id = testCA().issue(tc.shape, tc.pinOtherKey ? nullptr : pinnedKey.get());
        AccountServer server(id, properAnswers);
        config c = pinned(server, spkiPin(pinnedKey.get()));
        c.ServiceURL = std::string("https://") + tc.host + ":" + std::to_string(server.port());
        if (tc.pki) {
            c.Trust = "pki";
            c.SPKI.clear();
        }
        auto r = grant(c, opt);
        auto e = enroll(c, opt);
        bool online = serviceOnlineWith(base::Context::background(), c, opt);
        if (!tc.want) {
            EXPECT_EQ(grantOf(r), "123456") << tc.name;
            EXPECT_EQ(grantOf(e), kKey) << tc.name;
            EXPECT_TRUE(online) << tc.name;
            EXPECT_EQ(server.requests().size(), 3u) << tc.name;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << tc.name;
        ASSERT_FALSE(e.has_value()) << tc.name;
        if (tc.want == &base::errPinMismatch) {
            EXPECT_TRUE(r.error().sameAs(base::errPinMismatch)) << tc.name << ": " << r.error().text();
            EXPECT_TRUE(e.error().sameAs(base::errPinMismatch)) << tc.name << ": " << e.error().text();
        } else {
            expectUnavailable(r, tc.cause ? *tc.cause : none, tc.name);
            expectUnavailable(e, tc.cause ? *tc.cause : none, tc.name);
        }
        EXPECT_FALSE(online) << tc.name;
        // Nothing was sent to a server that failed the check.
        EXPECT_TRUE(server.requests().empty()) << tc.name;
    }
}

TEST(AccountClient, EnrollSendsTheCredentialsAsCompactJSON) {
    const std::string answerBody = R"({"device_key":")" + kKey + R"("})";
    Service s(answer(200, answerBody));
    auto r = enroll(s.cfg);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->view(), kKey);
    auto reqs = s.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/enroll");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body,
              R"({"username":"ana","password":"p\"w\\1","launcher_version":)" + std::to_string(launcherBuild()) + "}");
    EXPECT_FALSE(reqs[0].has("Expect"));
}

TEST(AccountClient, GrantSendsTheKeyAndVersion) {
    Service s(answer(200, kGrantAnswer));
    EXPECT_EQ(grantOf(grant(s.cfg)), "123456");
    auto reqs = s.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/grant");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"key":")" + kKey + R"(","launcher_version":)" + std::to_string(launcherBuild()) + "}");
}

TEST(AccountClient, StatusTable) {
    struct Case {
        int status;
        const base::Error& want;
    };
    const Case cases[] = {
        {426, base::errLauncherOutdated}, {429, base::errTooManyAttempts}, {401, base::errBadCredentials},
        {403, base::errBadCredentials},   {204, base::errBadCredentials},  {404, base::errBadCredentials},
        // A service in trouble is unavailable, not a refusal of the credentials.
        {500, base::errServiceUnavailable}, {503, base::errServiceUnavailable}, {599, base::errServiceUnavailable},
    };
    for (const Case& tc : cases) {
        Service s(answer(tc.status, kGrantAnswer));
        auto r = grant(s.cfg);
        ASSERT_FALSE(r.has_value()) << tc.status;
        EXPECT_TRUE(r.error().sameAs(tc.want)) << tc.status << ": " << r.error().text();
        auto e = enroll(s.cfg);
        ASSERT_FALSE(e.has_value()) << tc.status;
        EXPECT_TRUE(e.error().sameAs(tc.want)) << tc.status << ": " << e.error().text();
    }
}

TEST(AccountClient, InformationalAnswerBeforeTheRealOne) {
    Service s([](ServerConn& conn, const Received&) {
        (void)conn.write("HTTP/1.1 100 Continue\r\n\r\n" + orvelplan::testsupport::httpResponse(200, kGrantAnswer));
    });
    EXPECT_EQ(grantOf(grant(s.cfg)), "123456");
}

TEST(AccountClient, RedirectIsRefusedAndNeverFollowed) {
    Service target(answer(200, kGrantAnswer));
    for (int status : {301, 302, 307, 308}) {
        Service s(answer(status, kGrantAnswer, "Location: " + target.server.origin() + "/v1/grant\r\n"));
        expectUnavailable(grant(s.cfg), errAccountRedirect, std::to_string(status));
        expectUnavailable(enroll(s.cfg), errAccountRedirect, std::to_string(status));
        EXPECT_EQ(s.server.requests().size(), 2u);
    }
    EXPECT_EQ(target.server.accepted(), 0);
}

TEST(AccountClient, AnswerOfAtMost1024Bytes) {
    auto padded = [](std::string body, std::size_t size) {
        body.append(size - body.size(), ' ');
        return body;
    };
    Service ok(answer(200, padded(kGrantAnswer, 1024)));
    EXPECT_EQ(grantOf(grant(ok.cfg)), "123456");

    Service over(answer(200, padded(kGrantAnswer, 1025)));
    auto r = grant(over.cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), errAccountAnswerInvalid.text());
    EXPECT_TRUE(r.error().is(errAccountAnswerInvalid));

    // The size limit comes before the enroll answer's own refusal.
    Service enrollOver(answer(200, padded(R"({"device_key":")" + kKey + R"("})", 1025)));
    auto e = enroll(enrollOver.cfg);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().is(errAccountAnswerInvalid)) << e.error().text();

    Service big(answer(200, padded(kGrantAnswer, 100000)));
    auto b = grant(big.cfg);
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().is(errAccountAnswerInvalid)) << b.error().text();
}

TEST(AccountClient, GrantAnswerTable) {
    struct Case {
        std::string body;
        const char* want;  // the grant; nullptr: refused
    };
    const Case cases[] = {
        {kGrantAnswer, "123456"},
        {R"({"GRANT":"7","Expires_In":1})", "7"},
        {R"({"expires_in":300,"grant":"2147483647"})", "2147483647"},
        {" \r\n\t" + kGrantAnswer + " \r\n\t", "123456"},
        {R"({"gr\u0061nt":"5","expires_in":5})", "5"},
        {R"({"grant":"1","expires_in":60,"message":"hola"})", nullptr},
        {R"({"grant":"0","expires_in":60})", nullptr},
        {R"({"grant":"01","expires_in":60})", nullptr},
        {R"({"grant":"2147483648","expires_in":60})", nullptr},
        {R"({"grant":"12345678901","expires_in":60})", nullptr},
        {R"({"grant":"","expires_in":60})", nullptr},
        {R"({"grant":"-1","expires_in":60})", nullptr},
        {R"({"grant":"+1","expires_in":60})", nullptr},
        {R"({"grant":" 1","expires_in":60})", nullptr},
        {R"({"grant":"1a","expires_in":60})", nullptr},
        {R"({"grant":123,"expires_in":60})", nullptr},
        {R"({"grant":null,"expires_in":60})", nullptr},
        {R"({"grant":"1","expires_in":0})", nullptr},
        {R"({"grant":"1","expires_in":301})", nullptr},
        {R"({"grant":"1","expires_in":-5})", nullptr},
        {R"({"grant":"1","expires_in":60.0})", nullptr},
        {R"({"grant":"1","expires_in":6e1})", nullptr},
        {R"({"grant":"1","expires_in":"60"})", nullptr},
        {R"({"grant":"1","expires_in":18446744073709551617})", nullptr},
        {R"({"grant":"1"})", nullptr},
        {R"({"expires_in":60})", nullptr},
        {R"({"grant":"1","GRANT":"2","expires_in":60})", nullptr},
        {kGrantAnswer + kGrantAnswer, nullptr},
        {kGrantAnswer + " {}", nullptr},
        {kGrantAnswer + "x", nullptr},
        {kGrantAnswer + std::string(1, '\0') + "x", nullptr},
        {R"({"grant":"1","expires_in":60,"x":{}})", nullptr},
        {R"({"grant":["1"],"expires_in":60})", nullptr},
        {R"([{"grant":"1","expires_in":60}])", nullptr},
        {R"({"grant":"1","expires_in":60)", nullptr},
        {R"({"grant":"1","expires_in":60,})", nullptr},
        {"{\"grant\":\"1\",\"expires_in\":60,\"m\xC3\":1}", nullptr},
        {"", nullptr},
        {"null", nullptr},
    };
    for (const Case& tc : cases) {
        Service s(answer(200, tc.body));
        auto r = grant(s.cfg);
        if (tc.want) {
            EXPECT_EQ(grantOf(r), tc.want) << base::quote(tc.body);
            continue;
        }
        ASSERT_FALSE(r.has_value()) << base::quote(tc.body) << " gave " << grantOf(r);
        EXPECT_TRUE(r.error().is(errAccountAnswerInvalid)) << base::quote(tc.body) << ": " << r.error().text();
        EXPECT_EQ(r.error().text(), "respuesta de cuentas invalida") << base::quote(tc.body);
    }
}

TEST(AccountClient, EnrollAnswerTable) {
    const std::string upperHex = std::string(deviceKeyPrefix) + "4711_" + std::string(64, 'A');
    const std::string mixed = std::string(kKey).replace(kKey.size() - 1, 1, "F");
    struct Case {
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {R"({"device_key":")" + kKey + R"("})", true},
        {R"({"DEVICE_KEY":")" + kKey + R"("})", true},
        {R"({"device_key":")" + upperHex + R"("})", false},
        {R"({"device_key":")" + mixed + R"("})", false},
        {R"({"device_key":")" + kKey + R"(","extra":1})", false},
        {R"({"device_key":")" + kKey + R"("}{})", false},
        {R"({"device_key":")" + kKey + R"(","Device_Key":")" + kKey + R"("})", false},
        {R"({"device_key":"VR1_01_)" + kHex + R"("})", false},
        {R"({"device_key":"XX1_1_)" + kHex + R"("})", false},
        {R"({"device_key":null})", false},
        {R"({})", false},
        {"no es json", false},
    };
    for (const Case& tc : cases) {
        Service s(answer(200, tc.body));
        auto r = enroll(s.cfg);
        if (tc.ok) {
            ASSERT_TRUE(r.has_value()) << base::quote(tc.body) << ": " << r.error().text();
            EXPECT_EQ(r->view(), kKey);
            continue;
        }
        ASSERT_FALSE(r.has_value()) << base::quote(tc.body);
        EXPECT_TRUE(r.error().sameAs(base::errBadCredentials)) << base::quote(tc.body) << ": " << r.error().text();
    }
}

TEST(AccountClient, ResponseHeadersLimitedTo8192Bytes) {
    // The status line and Content-Length take about 40 bytes of the limit.
    std::string fits = "X-Relleno: " + std::string(8000, 'a') + "\r\n";
    Service ok(answer(200, kGrantAnswer, fits));
    EXPECT_EQ(grantOf(grant(ok.cfg)), "123456");

    std::string over = "X-Relleno: " + std::string(8200, 'a') + "\r\n";
    Service big(answer(200, kGrantAnswer, over));
    expectUnavailable(grant(big.cfg), errAccountHeaderTooLarge, "cabecera grande");
}

TEST(AccountClient, BadKeyIsRefusedBeforeAnyConnection) {
    Service s(answer(200, kGrantAnswer));
    for (std::string key : {std::string(), kKey + " ", std::string(deviceKeyPrefix) + "1_" + std::string(64, 'A')}) {
        auto r = fetchGrantContext(base::Context::background(), bytes(key), s.cfg);
        ASSERT_FALSE(r.has_value()) << base::quote(key);
        EXPECT_TRUE(r.error().sameAs(errAccountKeyInvalid)) << r.error().text();
        EXPECT_EQ(r.error().text(), "clave de cuenta invalida; usar --forget-account para introducir otra");
    }
    // The settings are checked first.
    config broken = s.cfg;
    broken.SPKI = "abc";
    auto r = fetchGrantContext(base::Context::background(), bytes("x"), broken);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().sameAs(base::errPinMismatch)) << r.error().text();
    broken = s.cfg;
    broken.ServiceURL += "/";
    base::Error want = validateService(broken);
    ASSERT_TRUE(want);
    auto e = enroll(broken);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), want.text());
    EXPECT_FALSE(serviceOnline(base::Context::background(), broken));
    EXPECT_EQ(s.server.accepted(), 0);
}

TEST(AccountClient, TextThatIsNotUTF8IsNotSent) {
    Service s(answer(200, R"({"device_key":")" + kKey + R"("})"));
    const accountField body[] = {
        {.name = "username", .text = "an\xC3"},
        {.name = "password", .text = "x"},
    };
    auto r = accountRequest(base::Context::background(), "/v1/enroll", body, true, s.cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().sameAs(base::errBadCredentials)) << r.error().text();
    EXPECT_EQ(s.server.accepted(), 0);
}

TEST(AccountClient, GrantBecomesTheCommandLine) {
    Service s(answer(200, kGrantAnswer));
    const base::Error fnResult = base::Error::make("resultado del juego");
    std::string line, logForm;
    base::Error err = withAccountGrantContext(
        base::Context::background(), bytes(kKey),
        [&](std::span<const std::uint8_t> cmd, std::string_view log) {
            line.assign(reinterpret_cast<const char*>(cmd.data()), cmd.size());
            logForm = log;
            return fnResult;
        },
        s.cfg);
    EXPECT_TRUE(err.sameAs(fnResult)) << err.text();
    EXPECT_EQ(line, "123456 0 orvel:10.0.0.5");
    EXPECT_EQ(logForm, "<grant> 0 orvel:10.0.0.5");

    Service refusing(answer(429, ""));
    bool called = false;
    err = withAccountGrantContext(
        base::Context::background(), bytes(kKey),
        [&](std::span<const std::uint8_t>, std::string_view) {
            called = true;
            return base::Error();
        },
        refusing.cfg);
    EXPECT_TRUE(err.sameAs(base::errTooManyAttempts)) << err.text();
    EXPECT_FALSE(called);
}

TEST(AccountClient, HealthTable) {
    struct Case {
        int status;
        std::string body;
        bool online;
    };
    const Case cases[] = {
        {200, R"({"ok":true})", true},
        {200, R"({"OK":true})", true},
        {200, R"( {"version":"1.2","ok":true,"extra":{"a":[1,{"b":null}]}} )", true},
        {200, R"({"ok":false})", false},
        {200, R"({"ok":"true"})", false},
        {200, R"({"ok":1})", false},
        {200, R"({"ok":true,"OK":true})", false},
        {200, R"({})", false},
        {200, R"([{"ok":true}])", false},
        {200, R"({"ok":true}{})", false},
        {200, "ok", false},
        {200, "", false},
        {200, R"({"ok":true})" + std::string(1100, ' '), false},
        {503, R"({"ok":true})", false},
        {302, R"({"ok":true})", false},
    };
    for (const Case& tc : cases) {
        Service s(answer(tc.status, tc.body));
        EXPECT_EQ(serviceOnline(base::Context::background(), s.cfg), tc.online)
            << tc.status << " " << base::quote(tc.body);
        auto reqs = s.server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, "/v1/health");
        EXPECT_EQ(reqs[0].body, "");
    }
}

TEST(AccountClient, HealthIsFalseWhenNoServiceAnswers) {
    // Nothing listens any more on a stopped server's port.
    config gone;
    {
        Service s(answer(200, R"({"ok":true})"));
        gone = s.cfg;
    }
    EXPECT_FALSE(serviceOnline(base::Context::background(), gone));

    // A server that accepts and never speaks: the probe's own time-out ends it.
    Identity id = testCA().issue({});
    AccountServer silent(id, answer(200, R"({"ok":true})"), true);
    accountClientOptions opt;
    opt.healthTimeout = std::chrono::milliseconds(200);
    EXPECT_FALSE(serviceOnlineWith(base::Context::background(), pinned(silent, spkiPin(id.key.get())), opt));
    EXPECT_EQ(silent.accepted(), 1);
}

TEST(AccountClient, HandshakeTimeOut) {
    Identity id = testCA().issue({});
    AccountServer silent(id, answer(200, kGrantAnswer), true);
    accountClientOptions opt;
    opt.handshakeTimeout = std::chrono::milliseconds(200);
    expectUnavailable(grant(pinned(silent, spkiPin(id.key.get())), opt), errAccountTimeout, "negociacion");
}

TEST(AccountClient, RequestTimeOut) {
    // The server takes the request and never answers.
    Service s([](ServerConn& conn, const Received&) { (void)conn.waitForClose(20000); });
    accountClientOptions opt;
    opt.requestTimeout = std::chrono::milliseconds(300);
    expectUnavailable(grant(s.cfg, opt), errAccountTimeout, "peticion");
}

TEST(AccountClient, CancellationAbortsTheRequestInFlight) {
    // Neither the server nor the client's own time-out would end this
    // request within the test's wait: only the cancellation can.
    Service s([](ServerConn& conn, const Received&) { (void)conn.waitForClose(120000); });
    accountClientOptions opt;
    opt.requestTimeout = std::chrono::minutes(2);
    base::CancelScope scope = base::withCancel(base::Context::background());
    auto pending =
        std::async(std::launch::async, [&] { return fetchGrantContextWith(scope.ctx, bytes(kKey), s.cfg, opt); });
    ASSERT_TRUE(s.server.waitForRequest());
    scope.cancel();
    bool ended = pending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) s.server.stop();  // hangs up, so a failing test does not wait out the time-out
    ASSERT_TRUE(ended);
    auto r = pending.get();
    expectUnavailable(r, base::errCanceled, "cancelada");
    EXPECT_FALSE(r.error().is(errAccountTimeout));

    // A context that already ended sends nothing.
    Service idle(answer(200, kGrantAnswer));
    expectUnavailable(fetchGrantContext(scope.ctx, bytes(kKey), idle.cfg), base::errCanceled, "ya cancelada");
    EXPECT_EQ(idle.server.accepted(), 0);
}

}  // namespace
}  // namespace launcher
