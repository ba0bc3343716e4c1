#include "orvelplan/net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/net/url.h"
#include "tests/orvelplan/tls_server.h"

namespace orvelplan {
namespace {

using namespace std::chrono_literals;
using testsupport::Conn;
using testsupport::HttpRequest;
using testsupport::httpResponse;
using testsupport::Identity;
using testsupport::TestCA;
using testsupport::TlsServer;

// Certificates are made once per test program run.
struct PKI {
    TestCA ca{"CA de la capa HTTP"};
    Identity loopback = ca.issue();
    // The names the redirect tests reach through curl's connect-to entries.
    Identity vendor = ca.issue("DNS:vuro.test,DNS:dl.vuro.test,DNS:cdn.vuro.test");
    Identity elsewhere = ca.issue("DNS:evil.example,DNS:vuro.test.evil.example,DNS:evilvuro.test,DNS:cdn.vuro.test");
    TestCA stranger{"CA ajena"};
    Identity strangerServer = stranger.issue();
    testsupport::TempFile caFile{"vuro-http-ca", ca.pem()};
};

PKI& pki() {
    static PKI p;
    return p;
}

HTTPClientOptions testOptions() {
    HTTPClientOptions o;
    o.caFile = pki().caFile.path();
    return o;
}

std::shared_ptr<HTTPClient> client(HTTPClientOptions o) {
    auto c = HTTPClient::make(std::move(o));
    if (!c) ADD_FAILURE() << c.error().text();
    return c ? *c : nullptr;
}

struct RecordingSink : BodySink {
    int heads = 0;
    long status = 0;
    std::string received;

    base::Error head(const Response& r) override {
        ++heads;
        status = r.status;
        return {};
    }
    base::Error body(std::span<const std::uint8_t> c) override {
        received.append(reinterpret_cast<const char*>(c.data()), c.size());
        return {};
    }
};

Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A server that records every request (with its Host header) and answers
// each through route.
class Recorder {
public:
    using Route = std::function<std::string(const HttpRequest&)>;

    Recorder(const Identity& id, Route route)
        : route_(std::move(route)), server_(id, [this](Conn& c) { serve(c); }) {}

    std::uint16_t port() const { return server_.port(); }
    std::string url(std::string_view path) const { return server_.url(path); }
    int accepted() const { return server_.accepted(); }
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // "host target" of every request, in order.
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (const HttpRequest& r : requests()) out.push_back(r.header("Host") + " " + r.target);
        return out;
    }

private:
    void serve(Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            {
                std::lock_guard lock(mu_);
                requests_.push_back(req);
            }
            if (!c.write(route_(req))) return;
        }
    }

    Route route_;
    mutable std::mutex mu_;
    std::vector<HttpRequest> requests_;
    TlsServer server_;  // last: stops before the rest goes
};

// The rule of a download from a vendor's servers: https only, no port, no
// user information, the domain itself or a name under it.
std::function<bool(const URL&)> withinDomain(std::string domain, std::vector<std::string>* asked = nullptr) {
    return [domain, asked](const URL& u) {
        if (asked) asked->push_back(u.str());
        if (u.scheme != "https" || !u.port.empty() || u.hasUserInfo || u.host.empty()) return false;
        const std::string host = base::asciiLower(u.host);
        return host == domain || host.ends_with("." + domain);
    };
}

// Names without a port lead to the vendor's loopback server; every other
// name and port (the ones a rule must refuse) to the other server, which
// must never see a connection.
std::vector<std::string> connectTo(const Recorder& vendor, const Recorder& elsewhere) {
    const std::string v = ":127.0.0.1:" + std::to_string(vendor.port());
    // An entry without host and port matches whatever the ones before did not.
    return {"vuro.test:443" + v, "dl.vuro.test:443" + v, "cdn.vuro.test:443" + v,
            "::127.0.0.1:" + std::to_string(elsewhere.port())};
}

std::string redirectTo(int status, std::string_view location) {
    std::string extra = location.empty() ? std::string() : "Location: " + std::string(location) + "\r\n";
    return httpResponse(status, "movido", extra);
}

TEST(HTTPClientRedirects, TheRuleDecidesEveryHop) {
    struct Case {
        const char* name;
        int status;
        std::string location;
        const char* landed;  // "host target" of the followed request; nullptr: refused
        const char* asked;   // the target as the rule saw it; nullptr: the rule was not asked
    };
    const std::vector<Case> cases = {
        {"name under the domain", 302, "https://cdn.vuro.test/landed/1", "cdn.vuro.test /landed/1",
         "https://cdn.vuro.test/landed/1"},
        {"the domain itself", 301, "https://vuro.test/landed/2", "vuro.test /landed/2", "https://vuro.test/landed/2"},
        {"relative path", 307, "/landed/3?x=1", "dl.vuro.test /landed/3?x=1", "https://dl.vuro.test/landed/3?x=1"},
        {"scheme-relative", 308, "//cdn.vuro.test/landed/4", "cdn.vuro.test /landed/4",
         "https://cdn.vuro.test/landed/4"},
        {"see other", 303, "https://cdn.vuro.test/landed/5", "cdn.vuro.test /landed/5",
         "https://cdn.vuro.test/landed/5"},
        {"plain http", 302, "http://cdn.vuro.test/landed/6", nullptr, "http://cdn.vuro.test/landed/6"},
        {"a port", 302, "https://cdn.vuro.test:8443/landed/7", nullptr, "https://cdn.vuro.test:8443/landed/7"},
        {"user information", 302, "https://u@cdn.vuro.test/landed/8", nullptr, "https://u@cdn.vuro.test/landed/8"},
        {"another domain", 302, "https://evil.example/landed/9", nullptr, "https://evil.example/landed/9"},
        {"the domain as a prefix", 302, "https://vuro.test.evil.example/landed/10", nullptr,
         "https://vuro.test.evil.example/landed/10"},
        {"the domain as a suffix", 302, "https://evilvuro.test/landed/11", nullptr,
         "https://evilvuro.test/landed/11"},
        {"not a URL", 302, "https://cdn.vuro.test/a b", nullptr, nullptr},
        {"no Location", 302, "", nullptr, nullptr},
        {"not modified", 304, "https://cdn.vuro.test/landed/14", nullptr, nullptr},
        {"multiple choices", 300, "https://cdn.vuro.test/landed/15", nullptr, nullptr},
    };
    Recorder vendor(pki().vendor, [&](const HttpRequest& req) {
        if (req.target.starts_with("/landed/")) return httpResponse(200, "llegada");
        const Case& c = cases.at(std::stoul(req.target.substr(std::string_view("/start/").size())));
        return redirectTo(c.status, c.location);
    });
    Recorder elsewhere(pki().elsewhere, [](const HttpRequest&) { return httpResponse(200, "no deberia"); });

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::vector<std::string> asked;
        HTTPClientOptions o = testOptions();
        o.testConnectTo = connectTo(vendor, elsewhere);
        o.redirects.allow = withinDomain("vuro.test", &asked);
        o.redirects.maxRequests = 8;
        auto http = client(o);
        ASSERT_TRUE(http);
        const std::size_t before = vendor.requests().size();
        RecordingSink sink;
        auto r = http->Do(get("https://dl.vuro.test/start/" + std::to_string(i)), sink);
        auto seen = vendor.seen();
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
        if (c.landed) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(r->status, 200) << c.name;
            EXPECT_EQ(sink.heads, 1) << c.name;  // the redirect's head never reaches the sink
            EXPECT_EQ(sink.received, "llegada") << c.name;
            EXPECT_EQ(seen, (std::vector<std::string>{"dl.vuro.test /start/" + std::to_string(i), c.landed}))
                << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().is(base::errUpdateRejected)) << c.name << ": " << r.error().text();
            EXPECT_TRUE(r.error().is(errTransport)) << c.name;
            EXPECT_EQ(sink.heads, 0) << c.name;
            EXPECT_EQ(seen, std::vector<std::string>{"dl.vuro.test /start/" + std::to_string(i)}) << c.name;
        }
        if (c.asked) {
            EXPECT_EQ(asked, std::vector<std::string>{c.asked}) << c.name;
        } else {
            EXPECT_TRUE(asked.empty()) << c.name;
        }
    }
    EXPECT_EQ(elsewhere.accepted(), 0);  // no refused target was ever contacted
}

TEST(HTTPClientRedirects, RequestsAreCountedAgainstTheLimit) {
    // "/chain/<length>/<k>" redirects to step k + 1 until step length answers.
    Recorder vendor(pki().vendor, [](const HttpRequest& req) {
        const std::string rest = req.target.substr(std::string_view("/chain/").size());
        const int length = std::stoi(rest);
        const int k = std::stoi(rest.substr(rest.find('/') + 1));
        if (k >= length) return httpResponse(200, "fin");
        return redirectTo(302, "/chain/" + std::to_string(length) + "/" + std::to_string(k + 1));
    });
    Recorder elsewhere(pki().elsewhere, [](const HttpRequest&) { return httpResponse(200, "no deberia"); });
    struct Case {
        int maxRequests;
        int length;  // requests the chain needs
        bool ok;
        int sent;  // requests the server sees
    };
    const Case cases[] = {
        {8, 1, true, 1}, {8, 7, true, 7}, {8, 8, true, 8}, {8, 9, false, 8}, {8, 50, false, 8},
        {1, 1, true, 1}, {1, 2, false, 1}, {2, 2, true, 2},
    };
    std::vector<Failure::Kind> kinds;
    for (const Case& c : cases) {
        HTTPClientOptions o = testOptions();
        o.testConnectTo = connectTo(vendor, elsewhere);
        o.redirects.allow = withinDomain("vuro.test");
        o.redirects.maxRequests = c.maxRequests;
        o.words = [&kinds](const Failure& f) {
            kinds.push_back(f.kind);
            return transportWords(f);
        };
        auto http = client(o);
        ASSERT_TRUE(http);
        kinds.clear();
        const std::size_t before = vendor.requests().size();
        RecordingSink sink;
        auto r = http->Do(get("https://dl.vuro.test/chain/" + std::to_string(c.length) + "/1"), sink);
        const int sent = static_cast<int>(vendor.requests().size() - before);
        const std::string name = std::to_string(c.maxRequests) + "/" + std::to_string(c.length);
        EXPECT_EQ(sent, c.sent) << name;
        if (c.ok) {
            ASSERT_TRUE(r) << name << ": " << r.error().text();
            EXPECT_EQ(sink.received, "fin") << name;
            EXPECT_TRUE(kinds.empty()) << name;
        } else {
            ASSERT_FALSE(r) << name;
            EXPECT_TRUE(r.error().is(base::errUpdateRejected)) << name << ": " << r.error().text();
            EXPECT_EQ(kinds, std::vector<Failure::Kind>{Failure::Kind::tooManyRequests}) << name;
        }
    }
    EXPECT_EQ(elsewhere.accepted(), 0);
}

TEST(HTTPClientRedirects, RefusedWithoutARuleAndForPOST) {
    Recorder target(pki().loopback, [](const HttpRequest&) { return httpResponse(200, "destino"); });
    Recorder mover(pki().loopback, [&](const HttpRequest&) { return redirectTo(307, target.url("/destino")); });
    struct Case {
        const char* name;
        bool rule;
        const char* method;
    };
    const Case cases[] = {
        {"GET without a rule", false, "GET"},
        {"HEAD without a rule", false, "HEAD"},
        {"POST without a rule", false, "POST"},
        {"POST with a rule that allows everything", true, "POST"},
    };
    for (const Case& c : cases) {
        HTTPClientOptions o = testOptions();
        if (c.rule) {
            o.redirects.allow = [](const URL&) { return true; };
            o.redirects.maxRequests = 8;
        }
        std::vector<Failure> failures;
        o.words = [&failures](const Failure& f) {
            failures.push_back(f);
            return transportWords(f);
        };
        auto http = client(o);
        ASSERT_TRUE(http);
        Request req = get(mover.url("/origen"));
        req.method = c.method;
        req.body = bytes("cuerpo");
        RecordingSink sink;
        auto r = http->Do(req, sink);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().is(base::errUpdateRejected)) << c.name << ": " << r.error().text();
        ASSERT_EQ(failures.size(), 1u) << c.name;
        EXPECT_EQ(failures[0].kind, Failure::Kind::redirect) << c.name;
        EXPECT_EQ(failures[0].number, 307) << c.name;
        EXPECT_EQ(sink.heads, 0) << c.name;
    }
    EXPECT_EQ(target.accepted(), 0);
}

TEST(HTTPClient, PostSendsTheBodyAsGiven) {
    std::string body = "{\"clave\":\"valor\"}";
    body += std::string("\0\x01\xff", 3);
    body += std::string(200000, 'p');  // larger than any single write
    Recorder server(pki().loopback, [](const HttpRequest& req) { return httpResponse(200, "recibido " + req.method); });
    auto http = client(testOptions());
    ASSERT_TRUE(http);
    Request req = get(server.url("/v1/algo"));
    req.method = "POST";
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = bytes(body);
    RecordingSink sink;
    auto r = http->Do(req, sink);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(sink.received, "recibido POST");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/algo");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_FALSE(reqs[0].has("Expect"));  // sent at once, not after a 100-continue wait
    EXPECT_TRUE(reqs[0].body == body);

    // An empty body is an empty body, not one read from elsewhere.
    Request empty = get(server.url("/v1/vacio"));
    empty.method = "POST";
    RecordingSink s2;
    auto r2 = http->Do(empty, s2);
    ASSERT_TRUE(r2) << r2.error().text();
    reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Content-Length"), "0");
    EXPECT_EQ(reqs[1].body, "");
}

TEST(HTTPClient, CertificateCheckSeesTheServerAndCanRefuse) {
    const base::Error refusal = base::Error::make("certificado rechazado por la prueba");
    struct Case {
        const char* name;
        const Identity* id;
        bool replaces;
        bool refuse;
        bool ok;
        int calls;
    };
    const Case cases[] = {
        {"trusted, the check passes", &pki().loopback, false, false, true, 1},
        {"trusted, the check refuses", &pki().loopback, false, true, false, 1},
        {"unknown CA: the chain fails before the check", &pki().strangerServer, false, false, false, 0},
        {"replacing: an unknown CA passes the check", &pki().strangerServer, true, false, true, 1},
        {"replacing: the check refuses", &pki().loopback, true, true, false, 1},
    };
    for (const Case& c : cases) {
        Recorder server(*c.id, [](const HttpRequest&) { return httpResponse(200, "hola"); });
        std::atomic<int> calls{0};
        std::atomic<bool> sameCert{false};
        HTTPClientOptions o = testOptions();
        o.certificateCheck = CertificateCheck{
            .check =
                [&, id = c.id](x509_st* leaf) {
                    ++calls;
                    sameCert = leaf != nullptr && X509_cmp(leaf, id->cert.get()) == 0;
                    return c.refuse ? refusal : base::Error();
                },
            .replacesVerification = c.replaces,
        };
        auto http = client(o);
        ASSERT_TRUE(http);
        RecordingSink sink;
        auto r = http->Do(get(server.url("/")), sink);
        EXPECT_EQ(calls.load(), c.calls) << c.name;
        if (c.calls > 0) {
            EXPECT_TRUE(sameCert.load()) << c.name;
        }
        if (c.ok) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(sink.received, "hola") << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        if (c.refuse) {
            EXPECT_TRUE(r.error().sameAs(refusal)) << c.name << ": " << r.error().text();
        } else {
            EXPECT_TRUE(r.error().is(errTransport)) << c.name << ": " << r.error().text();
        }
        EXPECT_GE(server.accepted(), 1) << c.name;
        EXPECT_TRUE(server.requests().empty()) << c.name;  // nothing sent to a refused server
    }
}

TEST(HTTPClient, ConnectionReuseIsOptional) {
    struct Case {
        std::size_t maxIdle;
        int connections;  // for three requests one after another
    };
    const Case cases[] = {{8, 1}, {0, 3}};
    for (const Case& c : cases) {
        Recorder server(pki().loopback, [](const HttpRequest& req) { return httpResponse(200, req.target); });
        std::atomic<int> checks{0};
        HTTPClientOptions o = testOptions();
        o.maxIdlePerHost = c.maxIdle;
        o.certificateCheck = CertificateCheck{.check = [&](x509_st*) {
            ++checks;
            return base::Error();
        }};
        auto http = client(o);
        ASSERT_TRUE(http);
        for (int i = 0; i < 3; ++i) {
            RecordingSink sink;
            auto r = http->Do(get(server.url("/" + std::to_string(i))), sink);
            ASSERT_TRUE(r) << c.maxIdle << ": " << r.error().text();
            EXPECT_EQ(sink.received, "/" + std::to_string(i));
        }
        EXPECT_EQ(server.accepted(), c.connections) << c.maxIdle;
        // Once per handshake: a reused connection was checked when it was made.
        EXPECT_EQ(checks.load(), c.connections) << c.maxIdle;
    }
}

TEST(HTTPClient, HeaderLinesStrictOrSkipped) {
    Recorder server(pki().loopback, [](const HttpRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n: sin nombre\r\nX-Bien: si\r\n\r\nok");
    });
    for (bool strict : {true, false}) {
        HTTPClientOptions o = testOptions();
        o.strictHeaderLines = strict;
        auto http = client(o);
        ASSERT_TRUE(http);
        RecordingSink sink;
        auto r = http->Do(get(server.url("/")), sink);
        if (strict) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(errTransport)) << r.error().text();
            EXPECT_EQ(sink.heads, 0);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(sink.received, "ok");
        ASSERT_EQ(r->headers.size(), 2u);
        ASSERT_NE(r->header("x-bien"), nullptr);
        EXPECT_EQ(*r->header("x-bien"), "si");
    }
}

TEST(HTTPClient, CancellationEndsARequestInFlight) {
    std::atomic<int> requests{0};
    TlsServer server(pki().loopback, [&](Conn& c) {
        HttpRequest req;
        if (!c.readRequest(req)) return;
        ++requests;
        (void)c.waitForClose(60000);
    });
    HTTPClientOptions o = testOptions();
    o.requestTimeout = 2min;
    auto http = client(o);
    ASSERT_TRUE(http);

    // Already ended: no connection at all.
    auto ended = base::withCancel(base::Context::background());
    ended.cancel();
    Request before = get(server.url("/"));
    before.context = ended.ctx;
    RecordingSink none;
    auto r0 = http->Do(before, none);
    ASSERT_FALSE(r0);
    EXPECT_TRUE(r0.error().is(base::errCanceled));
    EXPECT_EQ(server.accepted(), 0);

    // Cancelled while the server holds a POST: only the cancellation ends it.
    const base::Error why = base::Error::make("ventana cerrada");
    auto scope = base::withCancel(base::Context::background());
    std::thread canceller([&] {
        while (requests.load() == 0) std::this_thread::sleep_for(1ms);
        scope.cancel(why);
    });
    Request req = get(server.url("/"));
    req.method = "POST";
    req.body = bytes("datos");
    req.context = scope.ctx;
    RecordingSink sink;
    auto r = http->Do(req, sink);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().sameAs(why)) << r.error().text();
    EXPECT_EQ(requests.load(), 1);
}

}  // namespace
}  // namespace orvelplan
