#include "orvelplan/net/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/shared_errors.h"
#include "orvelplan/store/io.h"
#include "tests/orvelplan/tls_server.h"

namespace orvelplan {
namespace {

using namespace std::chrono_literals;
using testsupport::Conn;
using testsupport::HttpRequest;
using testsupport::httpResponse;
using testsupport::Identity;
using testsupport::ServerOptions;
using testsupport::TestCA;
using testsupport::TlsServer;

// Certificates are made once per test program run.
struct PKI {
    TestCA ca{"CA de prueba"};
    Identity server = ca.issue();
    Identity otherName = ca.issue("DNS:otro.example");
    TestCA stranger{"CA desconocida"};
    Identity strangerServer = stranger.issue();
    testsupport::TempFile caFile{"vuro-ca", ca.pem()};
};

PKI& pki() {
    static PKI p;
    return p;
}

HTTPOptions testOptions() {
    HTTPOptions o;
    o.caFile = pki().caFile.path();
    return o;
}

std::shared_ptr<HTTPDoer> client(const HTTPOptions& o = testOptions()) {
    auto c = UpdateHTTP(o);
    if (!c) ADD_FAILURE() << c.error().text();
    return c ? *c : nullptr;
}

std::string pseudoRandom(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(gen());
    return s;
}

// Keeps what the transport hands over; optional hooks refuse or react.
struct RecordingSink : BodySink {
    std::function<base::Error(const Response&)> onHead;
    std::function<base::Error(std::span<const std::uint8_t>)> onBody;
    int heads = 0;
    int chunks = 0;
    Response seen;
    std::string received;

    base::Error head(const Response& r) override {
        ++heads;
        seen = r;
        return onHead ? onHead(r) : base::Error();
    }
    base::Error body(std::span<const std::uint8_t> c) override {
        ++chunks;
        received.append(reinterpret_cast<const char*>(c.data()), c.size());
        return onBody ? onBody(c) : base::Error();
    }
};

Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// Answers every request on the connection with the same response.
TlsServer::Handler answer(std::string response) {
    return [response](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            if (!c.write(response)) return;
        }
    };
}

TEST(UpdateHTTP, StreamsTheBodyToTheSink) {
    const std::string body = pseudoRandom(1 << 20, 7);
    std::mutex mu;
    HttpRequest got;
    TlsServer server(pki().server, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            {
                std::lock_guard lock(mu);
                got = req;
            }
            std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Prueba:  uno  \r\n\r\n";
            if (!c.write(head)) return;
            for (std::size_t at = 0; at < body.size(); at += 65536) {
                if (!c.write(std::string_view(body).substr(at, 65536))) return;
            }
        }
    });
    auto http = client();
    ASSERT_TRUE(http);
    Request req = get(server.url("/quorin/a%20b/../x.pak"));
    req.headers.push_back({"Cache-Control", "no-cache"});
    RecordingSink sink;
    auto resp = http->Do(req, sink);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->bodyBytes, body.size());
    ASSERT_NE(resp->header("x-prueba"), nullptr);
    EXPECT_EQ(*resp->header("x-prueba"), "uno");
    EXPECT_EQ(sink.heads, 1);
    EXPECT_EQ(sink.seen.status, 200);
    EXPECT_GT(sink.chunks, 1);  // handed over in pieces, not gathered first
    EXPECT_TRUE(sink.received == body);

    std::lock_guard lock(mu);
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, "/quorin/a%20b/../x.pak");  // sent exactly as written
    EXPECT_EQ(got.header("Cache-Control"), "no-cache");
    EXPECT_EQ(got.header("Accept-Encoding"), "");  // bodies arrive byte for byte
}

TEST(UpdateHTTP, HeadRequestsReadNoBody) {
    std::atomic<int> heads{0};
    TlsServer server(pki().server, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            if (req.method == "HEAD") ++heads;
            if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n")) return;
        }
    });
    auto http = client();
    ASSERT_TRUE(http);
    Request req = get(server.url("/.release.json"));
    req.method = "HEAD";
    RecordingSink sink;
    auto r = http->Do(req, sink);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->bodyBytes, 0u);
    EXPECT_EQ(sink.heads, 1);
    EXPECT_EQ(sink.chunks, 0);
    EXPECT_EQ(heads.load(), 1);
}

TEST(UpdateHTTP, SinkRefusalsComeBackUnchanged) {
    const std::string big = pseudoRandom(256 * 1024, 3);
    TlsServer server(pki().server, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            std::string r = req.target == "/missing" ? httpResponse(404, "no existe") : httpResponse(200, big);
            if (!c.write(r)) return;
        }
    });
    auto http = client();
    ASSERT_TRUE(http);

    const base::Error notOK = base::Error::make("estado distinto de 200");
    RecordingSink refuseHead;
    refuseHead.onHead = [&](const Response& r) { return r.status == 200 ? base::Error() : notOK; };
    auto a = http->Do(get(server.url("/missing")), refuseHead);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().sameAs(notOK)) << a.error().text();
    EXPECT_EQ(refuseHead.seen.status, 404);
    EXPECT_EQ(refuseHead.chunks, 0);

    const base::Error tooLong = base::Error::make("cuerpo demasiado largo");
    RecordingSink refuseBody;
    refuseBody.onBody = [&](std::span<const std::uint8_t>) {
        return refuseBody.received.size() > 1000 ? tooLong : base::Error();
    };
    auto b = http->Do(get(server.url("/big")), refuseBody);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().sameAs(tooLong)) << b.error().text();
    EXPECT_LT(refuseBody.received.size(), big.size());
}

TEST(UpdateHTTP, RedirectsFailAndAreNeverFollowed) {
    std::atomic<int> targetRequests{0};
    TlsServer target(pki().server, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            ++targetRequests;
            if (!c.write(httpResponse(200, "catalogo"))) return;
        }
    });
    const std::string location = "Location: " + target.url("/.release.json") + "\r\n";
    TlsServer server(pki().server, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            int code = std::stoi(req.target.substr(1));
            if (!c.write(httpResponse(code, "movido", location))) return;
        }
    });
    auto http = client();
    ASSERT_TRUE(http);
    for (int code : {301, 302, 303, 307, 308, 300, 304}) {
        RecordingSink sink;
        auto r = http->Do(get(server.url("/" + std::to_string(code))), sink);
        ASSERT_FALSE(r) << code;
        EXPECT_TRUE(r.error().is(base::errUpdateRejected)) << code << ": " << r.error().text();
        EXPECT_TRUE(r.error().is(errTransport)) << code;
        EXPECT_EQ(sink.heads, 0) << code;
        EXPECT_EQ(sink.chunks, 0) << code;
    }
    EXPECT_EQ(target.accepted(), 0);
    EXPECT_EQ(targetRequests.load(), 0);
}

TEST(UpdateHTTP, AStallFailsWhileATrickleGoesOn) {
    TlsServer server(pki().server, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            if (req.target == "/stall") {
                c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
                c.pause(5000);
                return;
            }
            const std::string body = "lento-pero-vivo";
            if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")) return;
            for (char ch : body) {
                if (!c.pause(100) || !c.write(std::string(1, ch))) return;
            }
        }
    });
    HTTPOptions o = testOptions();
    o.idleTimeout = 500ms;  // the trickle takes three times as long in all
    auto http = client(o);
    ASSERT_TRUE(http);

    RecordingSink stalled;
    auto a = http->Do(get(server.url("/stall")), stalled);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().is(errTransportTimeout)) << a.error().text();
    EXPECT_EQ(stalled.received, "abc");

    RecordingSink slow;
    auto b = http->Do(get(server.url("/trickle")), slow);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(slow.received, "lento-pero-vivo");
}

// A response whose head (status line to blank line) is exactly size bytes.
std::string headOfSize(std::size_t size) {
    std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Relleno: ";
    std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'r') + end + "ok";
}

TEST(UpdateHTTP, ResponseHeadersAreLimited) {
    TlsServer server(pki().server, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            if (!c.write(headOfSize(std::stoul(req.target.substr(1))))) return;
        }
    });
    auto http = client();
    ASSERT_TRUE(http);
    for (std::size_t size : {std::size_t{4096}, std::size_t{8191}, std::size_t{8192}}) {
        RecordingSink sink;
        auto r = http->Do(get(server.url("/" + std::to_string(size))), sink);
        ASSERT_TRUE(r) << size << ": " << r.error().text();
        EXPECT_EQ(sink.received, "ok");
    }
    for (std::size_t size : {std::size_t{8193}, std::size_t{20000}}) {
        RecordingSink sink;
        auto r = http->Do(get(server.url("/" + std::to_string(size))), sink);
        ASSERT_FALSE(r) << size;
        EXPECT_TRUE(r.error().is(errResponseHeaderTooLarge)) << size << ": " << r.error().text();
        EXPECT_EQ(sink.heads, 0);
    }
}

TEST(UpdateHTTP, UntrustedCertificatesFail) {
    struct Case {
        const char* name;
        const Identity* id;
        HTTPOptions options;
    };
    const std::vector<Case> cases = {
        {"unknown CA", &pki().strangerServer, testOptions()},
        {"certificate for another name", &pki().otherName, testOptions()},
        // The production set-up: the system's roots, which know nothing of the test CA.
        {"system roots", &pki().server, HTTPOptions{}},
    };
    for (const auto& c : cases) {
        std::atomic<int> requests{0};
        TlsServer server(*c.id, [&](Conn& conn) {
            HttpRequest req;
            while (conn.readRequest(req)) {
                ++requests;
                conn.write(httpResponse(200, "x"));
            }
        });
        auto http = client(c.options);
        ASSERT_TRUE(http);
        RecordingSink sink;
        auto r = http->Do(get(server.url("/.release.json")), sink);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().is(errTransport)) << c.name << ": " << r.error().text();
        EXPECT_GE(server.accepted(), 1) << c.name;  // it got as far as connecting
        EXPECT_EQ(requests.load(), 0) << c.name;
    }
}

TEST(UpdateHTTP, TLS11ServerIsRefused) {
    std::atomic<int> requests{0};
    ServerOptions old;
    old.minVersion = TLS1_1_VERSION;
    old.maxVersion = TLS1_1_VERSION;
    old.legacy = true;
    TlsServer server(
        pki().server,
        [&](Conn& c) {
            HttpRequest req;
            while (c.readRequest(req)) {
                ++requests;
                c.write(httpResponse(200, "x"));
            }
        },
        old);
    if (testsupport::probeTLSVersion(server.port(), TLS1_1_VERSION) != TLS1_1_VERSION) {
        GTEST_SKIP() << "this OpenSSL cannot make a TLS 1.1 connection, so there is no old server to refuse";
    }
    auto http = client();
    ASSERT_TRUE(http);
    RecordingSink sink;
    auto r = http->Do(get(server.url("/.release.json")), sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errTransport)) << r.error().text();
    EXPECT_EQ(requests.load(), 0);
}

TEST(UpdateHTTP, SlowHandshakesAndHeadsTimeOut) {
    TlsServer silent(pki().server, nullptr, ServerOptions{.silent = true});
    TlsServer mute(pki().server, [](Conn& c) {
        HttpRequest req;
        if (c.readRequest(req)) c.pause(5000);
    });
    HTTPOptions o = testOptions();
    o.idleTimeout = 10s;
    o.handshakeTimeout = 300ms;
    o.responseHeaderTimeout = 300ms;
    auto http = client(o);
    ASSERT_TRUE(http);
    for (const TlsServer* s : {&silent, &mute}) {
        RecordingSink sink;
        auto r = http->Do(get(s->url("/")), sink);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(errTransportTimeout)) << r.error().text();
    }
}

TEST(UpdateHTTP, DownloadsHaveNoWholeRequestLimitButDocumentsKeepTheirs) {
    // A large download over a slow link is bounded by the idle limit alone;
    // a small document still carries its own limit for the whole request.
    EXPECT_FALSE(HTTPOptions{}.requestTimeout.has_value());
    TlsServer server(pki().server, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            const std::string body = "lento-pero-vivo";
            if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")) return;
            for (char ch : body) {
                if (!c.pause(100) || !c.write(std::string(1, ch))) return;
            }
        }
    });
    HTTPOptions o = testOptions();
    o.idleTimeout = 1s;
    auto http = client(o);
    ASSERT_TRUE(http);

    RecordingSink download;
    auto a = http->Do(get(server.url("/paquete")), download);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(download.received, "lento-pero-vivo");

    Request doc = get(server.url("/.release.json"));
    doc.timeout = 300ms;
    RecordingSink document;
    auto b = http->Do(doc, document);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().is(errTransportTimeout)) << b.error().text();
    EXPECT_LT(document.received.size(), std::string("lento-pero-vivo").size());
}

// Waits (boundedly) until the counter reaches want.
bool reaches(const std::atomic<int>& counter, int want) {
    for (int i = 0; i < 5000 && counter.load() < want; ++i) std::this_thread::sleep_for(1ms);
    return counter.load() >= want;
}

TEST(UpdateHTTP, ContextEndsTheRequestWithItsCause) {
    // The server sends part of the body and then waits for the client to
    // hang up, longer than any of the limits below but far shorter than the
    // client's idle time-out: only a request that ends when its context (or
    // its own time-out) says so drops the connection while the server waits.
    std::atomic<int> requests{0};
    std::atomic<int> droppedByClient{0};
    TlsServer server(pki().server, [&](Conn& c) {
        HttpRequest req;
        if (!c.readRequest(req)) return;
        ++requests;
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
        if (c.waitForClose(3000)) ++droppedByClient;
    });
    auto http = client();
    ASSERT_TRUE(http);

    // Already ended: no connection at all.
    auto ended = base::withCancel(base::Context::background());
    ended.cancel();
    Request before = get(server.url("/x"));
    before.context = ended.ctx;
    RecordingSink none;
    auto r0 = http->Do(before, none);
    ASSERT_FALSE(r0);
    EXPECT_TRUE(r0.error().is(base::errCanceled));
    EXPECT_EQ(server.accepted(), 0);

    // Cancelled from another thread while the body is on its way.
    const base::Error why = base::Error::make("actualizacion sin progreso");
    auto scope = base::withCancel(base::Context::background());
    std::atomic<bool> gotBody{false};
    std::thread canceller([&] {
        while (!gotBody.load()) std::this_thread::sleep_for(1ms);
        scope.cancel(why);
    });
    Request req = get(server.url("/x"));
    req.context = scope.ctx;
    RecordingSink sink;
    sink.onBody = [&](std::span<const std::uint8_t>) {
        gotBody = true;
        return base::Error();
    };
    auto r = http->Do(req, sink);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().sameAs(why)) << r.error().text();

    // A deadline on the context is the context's, a request time-out the transport's.
    auto soon = base::withTimeout(base::Context::background(), 300ms);
    Request dl = get(server.url("/x"));
    dl.context = soon.ctx;
    RecordingSink s2;
    auto r2 = http->Do(dl, s2);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().is(base::errDeadlineExceeded)) << r2.error().text();
    EXPECT_FALSE(r2.error().is(errTransport));

    Request to = get(server.url("/x"));
    to.timeout = 300ms;
    RecordingSink s3;
    auto r3 = http->Do(to, s3);
    ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.error().is(errTransportTimeout)) << r3.error().text();
    EXPECT_EQ(requests.load(), 3);
    EXPECT_TRUE(reaches(droppedByClient, 3)) << droppedByClient.load();
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    EnvGuard(std::initializer_list<const char*> names, std::string_view value) {
        for (const char* n : names) {
            saved_.emplace_back(n, base::getEnv(n));
            base::setEnv(n, value);
        }
    }
    ~EnvGuard() {
        for (const auto& [n, v] : saved_) base::setEnv(n, v);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(UpdateHTTP, ProxyVariablesAreIgnored) {
    TlsServer server(pki().server, answer(httpResponse(200, "directo")));
    // Nothing listens on port 1: a request sent through this proxy fails.
    EnvGuard env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, "http://127.0.0.1:1");
    auto http = client();
    ASSERT_TRUE(http);
    RecordingSink sink;
    auto r = http->Do(get(server.url("/")), sink);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(sink.received, "directo");
    EXPECT_EQ(server.accepted(), 1);
}

TEST(UpdateHTTP, ConcurrentRequestsShareAndReuseConnections) {
    TlsServer server(pki().server, [](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            std::string body = "cuerpo de " + req.target;
            if (!c.write(httpResponse(200, body))) return;
        }
    });
    auto http = client();
    ASSERT_TRUE(http);

    for (int i = 0; i < 5; ++i) {
        RecordingSink sink;
        ASSERT_TRUE(http->Do(get(server.url("/s" + std::to_string(i))), sink));
    }
    EXPECT_EQ(server.accepted(), 1);  // one connection, kept open between requests

    constexpr int kThreads = 4;
    constexpr int kEach = 8;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
                RecordingSink sink;
                auto r = http->Do(get(server.url(path)), sink);
                if (r && sink.received == "cuerpo de " + path) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
    // Never more connections than requests in flight at once.
    EXPECT_LE(server.accepted(), 1 + kThreads);
}

TEST(UpdateHTTP, EightIdleConnectionsPerHostAreKept) {
    // Each round holds ten requests open at once, so the first round opens
    // ten connections; of those the client keeps eight, and the second round
    // needs two new ones.
    constexpr int kRound = 10;
    std::atomic<int> arrived{0};
    TlsServer server(pki().server, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            int n = ++arrived;
            int target = ((n - 1) / kRound + 1) * kRound;
            for (int waited = 0; arrived.load() < target && waited < 5000; ++waited) {
                if (!c.pause(1)) return;
            }
            if (!c.write(httpResponse(200, "ok"))) return;
        }
    });
    auto http = client();
    ASSERT_TRUE(http);
    auto round = [&] {
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kRound; ++i) {
            threads.emplace_back([&] {
                RecordingSink sink;
                if (http->Do(get(server.url("/")), sink) && sink.received == "ok") ++good;
            });
        }
        for (auto& t : threads) t.join();
        return good.load();
    };
    ASSERT_EQ(round(), kRound);
    EXPECT_EQ(server.accepted(), kRound);
    ASSERT_EQ(round(), kRound);
    EXPECT_EQ(server.accepted(), kRound + 2);
}

TEST(UpdateHTTP, MalformedRequestsAndUnreachableServersFail) {
    auto gone = std::make_unique<TlsServer>(pki().server, answer(httpResponse(200, "x")));
    const std::string closed = gone->url("/");
    gone.reset();  // nobody listens on its port any more

    auto http = client();
    ASSERT_TRUE(http);
    Request post = get("https://127.0.0.1:1/");
    post.method = "POST";
    Request injected = get("https://127.0.0.1:1/");
    injected.headers.push_back({"X-A", "b\r\nX-C: d"});
    Request badName = get("https://127.0.0.1:1/");
    badName.headers.push_back({"X:A", "b"});
    Request spaceName = get("https://127.0.0.1:1/");
    spaceName.headers.push_back({"X A", "b"});
    Request nulValue = get("https://127.0.0.1:1/");
    nulValue.headers.push_back({"X-A", std::string("b\0c", 3)});
    const std::vector<std::pair<const char*, Request>> cases = {
        {"method", post},
        {"line break in header", injected},
        {"colon in header name", badName},
        {"space in header name", spaceName},
        {"NUL in header value", nulValue},
        {"plain http", get("http://127.0.0.1:1/")},
        {"not a URL", get("https://127.0.0.1:1/a b")},
        {"no host", get("https:///x")},
        {"connection refused", get(closed)},
    };
    for (const auto& [name, req] : cases) {
        RecordingSink sink;
        auto r = http->Do(req, sink);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().is(errTransport)) << name << ": " << r.error().text();
        EXPECT_FALSE(r.error().is(errTransportTimeout)) << name;
    }
}

// --- cancelReader -----------------------------------------------------------

// Hands out its text a few bytes per read and counts the reads.
struct PieceReader : Reader {
    std::string text;
    std::size_t piece = 3;
    std::size_t at = 0;
    int reads = 0;
    std::function<void()> onRead;

    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        ++reads;
        if (onRead) onRead();
        std::size_t n = std::min({piece, buf.size(), text.size() - at});
        std::copy_n(text.data() + at, n, buf.data());
        at += n;
        return n;
    }
};

TEST(CancelReader, ChecksTheContextBeforeEveryRead) {
    auto scope = base::withCancel(base::Context::background());
    PieceReader inner;
    inner.text = "abcdefghij";
    cancelReader r(scope.ctx, inner);
    std::uint8_t buf[4];
    auto n = r.read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);

    const base::Error why = base::Error::make("ventana cerrada");
    scope.cancel(why);
    for (int i = 0; i < 2; ++i) {
        auto again = r.read(buf);
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().sameAs(why));
    }
    EXPECT_EQ(inner.reads, 1);  // the wrapped reader is not touched once the context ended
}

TEST(CancelReader, DeadlinesAndPlainCancellation) {
    base::ManualClock clock;
    auto timed = base::withTimeout(base::Context::background(clock), 10s);
    PieceReader inner;
    inner.text = "abc";
    cancelReader r(timed.ctx, inner);
    auto all = readUpTo(r, 100);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, "abc");
    clock.advance(10s);
    std::uint8_t buf[4];
    auto late = r.read(buf);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(base::errDeadlineExceeded));

    auto plain = base::withCancel(base::Context::background());
    plain.cancel();
    cancelReader p(plain.ctx, inner);
    auto none = p.read(buf);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(base::errCanceled));
}

TEST(CancelReader, ReadUpToStopsAtTheLimitTheEndOrTheCancellation) {
    PieceReader a;
    a.text = "0123456789";
    auto limited = readUpTo(a, 7);
    ASSERT_TRUE(limited);
    EXPECT_EQ(*limited, "0123456");

    PieceReader b;
    b.text = "0123456789";
    auto whole = readUpTo(b, 11);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "0123456789");

    auto scope = base::withCancel(base::Context::background());
    const base::Error why = base::Error::make("cancelado a mitad");
    PieceReader c;
    c.text = std::string(1000, 'z');
    c.onRead = [&] {
        if (c.reads == 3) scope.cancel(why);
    };
    cancelReader r(scope.ctx, c);
    auto cut = readUpTo(r, 1000);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().sameAs(why));
    EXPECT_EQ(c.reads, 3);
}

}  // namespace
}  // namespace orvelplan

namespace orvelplan {
namespace {

TEST(HeadLines, StatusLineAndLineEnds) {
    struct Case {
        std::string_view line;
        std::optional<int> want;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 200},   {"HTTP/1.1 206", 206},      {"HTTP/2 503 ", 503},        {"HTTP/1.0 100 Continue", 100},
        {"HTTP/1.1 20 OK", {}},     {"HTTP/1.1 2000 OK", {}},   {"HTTP/1.1 2x0 OK", {}},     {"HTTP/1.1200 OK", {}},
        {"http/1.1 200 OK", {}},    {"ICY 200 OK", {}},         {"", {}},                    {"HTTP/1.1 ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(statusLineCode(c.line), c.want) << c.line;
    EXPECT_EQ(headLine("Content-Range: bytes 0-9/10\r\n"), "Content-Range: bytes 0-9/10");
    EXPECT_EQ(headLine("X: y\n"), "X: y");
    EXPECT_EQ(headLine("\r\n"), "");
    EXPECT_EQ(headLine("partial"), "partial");
}

}  // namespace
}  // namespace orvelplan
