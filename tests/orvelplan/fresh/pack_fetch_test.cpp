#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/fresh/pack_extract.h"
#include "orvelplan/fresh/pack_fetch.h"
#include "orvelplan/slot/slot_files.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using namespace orvelplan::testing;
using namespace orvelplan::testsupport;

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

const std::string kPack = randomBytes(1000, 7);
const std::string kPackSha = sha256Hex(kPack);

struct Seen {
    std::string target;
    std::string range;
    std::string acceptEncoding;
};

const TestCA& testCA() {
    static const TestCA ca("CA de prueba de paquetes");
    return ca;
}

// A raw response; hangUp closes the connection after it.
struct Reply {
    Reply(std::string b, bool h = false) : bytes(std::move(b)), hangUp(h) {}
    std::string bytes;
    bool hangUp;
};

// One HTTPS server whose answers a test writes: respond gets each request
// and its number (from 0) and returns the raw response.
struct PackServer {
    using Responder = std::function<Reply(const HttpRequest&, int)>;

    explicit PackServer(Responder r)
        : respond(std::move(r)), caFile("vuro-pack-ca", testCA().pem()), server(testCA().issue(), [this](Conn& c) {
              HttpRequest req;
              while (c.readRequest(req)) {
                  int n;
                  {
                      std::lock_guard lock(mu);
                      n = static_cast<int>(seen.size());
                      seen.push_back({req.target, req.header("Range"), req.header("Accept-Encoding")});
                  }
                  const Reply answer = respond(req, n);
                  if (!c.write(answer.bytes) || answer.hangUp) return;
              }
          }) {}

    std::vector<Seen> requests() {
        std::lock_guard lock(mu);
        return seen;
    }

    Responder respond;
    TempFile caFile;
    std::mutex mu;
    std::vector<Seen> seen;
    TlsServer server;
};

std::string ok200(std::string_view body, std::string_view extra = {}) {
    return httpResponse(200, body, extra);
}

std::string partial206(std::int64_t from, std::string_view contentRange) {
    return httpResponse(206, std::string_view(kPack).substr(static_cast<std::size_t>(from)),
                        "Content-Range: " + std::string(contentRange) + "\r\n");
}

// A slot store whose HTTP client trusts the test CA and reaches the server.
struct Folder {
    ::testsupport::TempDir dir{"vuro-pack"};
    Installer in;
    std::vector<int> backoffs;         // attempts passed to the pause
    std::vector<std::int64_t> counts;  // every counter call
    std::vector<std::string> phases;

    explicit Folder(PackServer& s) {
        OpenOptions opts;
        opts.http.caFile = s.caFile.path();
        std::vector<std::string> origins = {s.server.origin()};
        auto opened = OpenSlotInstaller(dir.path(), testPublic(), origins, nullptr, opts);
        EXPECT_TRUE(opened) << opened.error().text();
        in = std::move(*opened);
        in.Options.retryDelay = [this](int attempt) {
            backoffs.push_back(attempt);
            return std::chrono::nanoseconds(0);
        };
        in.Options.UpdatePhase = [this](std::string_view p) { phases.emplace_back(p); };
        fs::create_directories(dir.path() / ".update/packs");
    }

    std::int64_t total() const {
        std::int64_t t = 0;
        for (auto c : counts) t += c;
        return t;
    }
    packCounter counter() {
        return [this](std::int64_t d) { counts.push_back(d); };
    }
    std::string part() const { return store::packPart(kPackSha); }
    bool partExists() const { return fs::exists(dir.path() / part()); }
    base::Error fetch(PackServer& s, const std::string& sha = kPackSha) {
        return fetchPack(in, base::Context::background(), s.server.url("/packs/" + kPackSha + ".tar.gz"), sha,
                         static_cast<std::int64_t>(kPack.size()), counter(), part());
    }
};

TEST(PackFetch, CountingReaderReportsEveryPositiveRead) {
    struct Chunks final : Reader {
        std::vector<std::size_t> sizes{3, 0, 5};
        std::size_t at = 0;
        base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
            if (at == sizes.size()) return 0;
            std::size_t n = std::min(sizes[at++], buf.size());
            std::fill_n(buf.begin(), n, std::uint8_t{1});
            return n;
        }
    } chunks;
    std::vector<std::int64_t> seen;
    countingReader r(&chunks, [&](std::int64_t n) { seen.push_back(n); });
    std::uint8_t buf[16];
    while (true) {
        auto n = r.read(buf);
        ASSERT_TRUE(n);
        if (*n == 0 && chunks.at == chunks.sizes.size()) break;
    }
    r.note(7);
    r.note(0);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 5, 7}));
}

TEST(PackFetch, WholeDownloadAsksForIdentity) {
    PackServer s([](const HttpRequest&, int) { return ok200(kPack); });
    Folder f(s);
    base::Error err = f.fetch(s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(f.dir.get(f.part()), kPack);
    EXPECT_EQ(f.total(), 1000);
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].acceptEncoding, "identity");
    EXPECT_EQ(reqs[0].range, "");
#ifndef _WIN32
    EXPECT_EQ(fs::status(f.dir.path() / f.part()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(PackFetch, ResumesFromThePartFile) {
    PackServer s([](const HttpRequest& req, int) {
        if (req.header("Range") == "bytes=100-") return partial206(100, "bytes 100-999/1000");
        return httpResponse(400, "");
    });
    Folder f(s);
    f.dir.put(f.part(), kPack.substr(0, 100));
    base::Error err = f.fetch(s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(f.dir.get(f.part()), kPack);
    ASSERT_FALSE(f.counts.empty());
    EXPECT_EQ(f.counts.front(), 100);  // what the part held counts as downloaded
    EXPECT_EQ(f.total(), 1000);
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].range, "bytes=100-");
}

TEST(PackFetch, WholeAnswerToARangeRestartsAndTakesTheBytesBack) {
    PackServer s([](const HttpRequest&, int) { return ok200(kPack); });
    Folder f(s);
    f.dir.put(f.part(), kPack.substr(0, 100));
    base::Error err = f.fetch(s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(f.dir.get(f.part()), kPack);
    ASSERT_GE(f.counts.size(), 2u);
    EXPECT_EQ(f.counts[0], 100);
    EXPECT_EQ(f.counts[1], -100);
    EXPECT_EQ(f.total(), 1000);
    EXPECT_EQ(s.requests().at(0).range, "bytes=100-");
}

TEST(PackFetch, PartLargerThanThePackIsDeleted) {
    PackServer s([](const HttpRequest&, int) { return ok200(kPack); });
    Folder f(s);
    f.dir.put(f.part(), std::string(1500, 'x'));
    base::Error err = f.fetch(s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(f.dir.get(f.part()), kPack);
    EXPECT_EQ(f.total(), 1000);
    EXPECT_EQ(s.requests().at(0).range, "");
}

TEST(PackFetch, CompletePartIsOnlyChecked) {
    PackServer s([](const HttpRequest&, int) { return ok200(kPack); });
    Folder f(s);
    f.dir.put(f.part(), kPack);
    base::Error err = f.fetch(s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(s.requests().empty());
    EXPECT_EQ(f.total(), 1000);
}

// Answers refused at once: no retry, errInvalidPack, one request.
TEST(PackFetch, RefusedAnswers) {
    struct Case {
        const char* name;
        std::string part;
        Reply answer;
        const char* text;  // a line the error must hold, or ""
    } cases[] = {
        {"404", "", httpResponse(404, "no"), "paquete http 404"},
        {"206 otro rango", kPack.substr(0, 100), partial206(100, "bytes 100-999/1001"), "paquete http 206"},
        {"206 desde cero", kPack.substr(0, 100), partial206(0, "bytes 0-999/1000"), "paquete http 206"},
        {"206 sin pedirlo", "", partial206(0, "bytes 0-999/1000"), "paquete http 206"},
        {"content-encoding", "", ok200(kPack, "Content-Encoding: gzip\r\n"), ""},
        {"content-encoding identity", "", ok200(kPack, "Content-Encoding: identity\r\n"), ""},
        {"demasiado largo", "", ok200(kPack + "!"), ""},
        {"redireccion", "", httpResponse(302, "", "Location: /otro\r\n"), ""},
    };
    for (const Case& c : cases) {
        PackServer s([&](const HttpRequest&, int) { return c.answer; });
        Folder f(s);
        if (!c.part.empty()) f.dir.put(f.part(), c.part);
        base::Error err = f.fetch(s);
        ASSERT_TRUE(err) << c.name;
        EXPECT_TRUE(err.is(errInvalidPack)) << c.name << ": " << err.text();
        EXPECT_FALSE(isRetryable(err)) << c.name;
        if (*c.text) {
            EXPECT_NE(err.text().find(c.text), std::string::npos) << c.name << ": " << err.text();
        }
        EXPECT_EQ(s.requests().size(), 1u) << c.name;
        EXPECT_TRUE(f.backoffs.empty()) << c.name;
    }
}

TEST(PackFetch, ServerErrorsAreRetriedFiveTimesThenGivenUp) {
    PackServer s([](const HttpRequest&, int) { return httpResponse(503, "ocupado"); });
    Folder f(s);
    freshTargets targets(sampleManifest());
    base::Error err = installPack(f.in, base::Context::background(), s.server.url("/packs/" + kPackSha + ".tar.gz"),
                                  kPackSha, 1000, targets, f.counter(), nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errCatalogDownload)) << err.text();
    EXPECT_EQ(err.text(), "no se pudo descargar el catalogo\npaquete http 503");
    EXPECT_EQ(s.requests().size(), static_cast<std::size_t>(kPackAttempts));  // never a seventh
    EXPECT_EQ(f.backoffs, (std::vector<int>{0, 1, 2, 3, 4}));
    // Without a test hook the pauses are 1, 2, 4, 8 and 16 seconds.
    Installer plain;
    std::vector<std::chrono::nanoseconds> delays;
    for (int a : f.backoffs) delays.push_back(backoffDelay(plain, a));
    EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                             std::chrono::seconds(4), std::chrono::seconds(8),
                                                             std::chrono::seconds(16)}));
}

TEST(PackFetch, PassingFailuresAreRetried) {
    struct Case {
        const char* name;
        std::vector<Reply> answers;       // in turn; the last one repeats
        std::vector<std::string> ranges;  // Range of each request
    } cases[] = {
        {"408", {httpResponse(408, ""), ok200(kPack)}, {"", ""}},
        {"429", {httpResponse(429, ""), ok200(kPack)}, {"", ""}},
        {"500", {httpResponse(500, ""), ok200(kPack)}, {"", ""}},
        {"599", {httpResponse(599, ""), ok200(kPack)}, {"", ""}},
        // The connection ends after 400 bytes: the rest comes with a range.
        {"corto",
         {Reply("HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\n" + kPack.substr(0, 400), true),
          partial206(400, "bytes 400-999/1000")},
         {"", "bytes=400-"}},
    };
    for (const Case& c : cases) {
        PackServer s([&](const HttpRequest&, int n) {
            return c.answers[std::min<std::size_t>(static_cast<std::size_t>(n), c.answers.size() - 1)];
        });
        Folder f(s);
        base::Error err = f.fetch(s);
        ASSERT_FALSE(err) << c.name << ": " << err.text();
        EXPECT_EQ(f.dir.get(f.part()), kPack) << c.name;
        EXPECT_EQ(f.total(), 1000) << c.name;
        EXPECT_EQ(f.backoffs, std::vector<int>{0}) << c.name;
        auto reqs = s.requests();
        ASSERT_EQ(reqs.size(), c.ranges.size()) << c.name;
        for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].range, c.ranges[i]) << c.name << " " << i;
    }
}

TEST(PackFetch, WrongDigestIsDownloadedOnceMoreThenGivenUp) {
    PackServer s([](const HttpRequest&, int) { return ok200(kPack); });
    Folder f(s);
    const std::string other = sha256Hex(std::string("otro"));
    base::Error err = f.fetch(s, other);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(errInvalidPack)) << err.text();
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].range, "");  // from scratch
    EXPECT_EQ(f.counts, (std::vector<std::int64_t>{1000, -1000, 1000}));

    // installPack gives it up: phase, part removed, success.
    f.phases.clear();
    freshTargets targets(sampleManifest());
    err = installPack(f.in, base::Context::background(), s.server.url("/packs/" + kPackSha + ".tar.gz"), other, 1000,
                      targets, f.counter(), nullptr);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(f.phases, std::vector<std::string>{"paquete-omitido:" + other.substr(0, 12)});
    EXPECT_FALSE(fs::exists(f.dir.path() / store::packPart(other)));
}

TEST(PackFetch, MissingPackIsGivenUpAtOnce) {
    PackServer s([](const HttpRequest&, int) { return httpResponse(404, "no"); });
    Folder f(s);
    f.dir.put(f.part(), kPack.substr(0, 10));
    freshTargets targets(sampleManifest());
    base::Error err = installPack(f.in, base::Context::background(), s.server.url("/packs/" + kPackSha + ".tar.gz"),
                                  kPackSha, 1000, targets, f.counter(), nullptr);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(s.requests().size(), 1u);
    EXPECT_TRUE(f.backoffs.empty());
    EXPECT_EQ(f.phases, std::vector<std::string>{"paquete-omitido:" + kPackSha.substr(0, 12)});
    EXPECT_FALSE(f.partExists());
}

TEST(PackFetch, CheckPackRefusesWrongSizeOrDigest) {
    PackServer s([](const HttpRequest&, int) { return ok200(kPack); });
    Folder f(s);
    const auto ctx = base::Context::background();
    f.dir.put(f.part(), kPack);
    EXPECT_FALSE(checkPack(f.in, ctx, f.part(), kPackSha, 1000));
    EXPECT_TRUE(checkPack(f.in, ctx, f.part(), kPackSha, 999).is(errInvalidPack));
    EXPECT_TRUE(checkPack(f.in, ctx, f.part(), std::string(64, '0'), 1000).is(errInvalidPack));
    f.dir.put(f.part(), kPack + "x");
    EXPECT_TRUE(checkPack(f.in, ctx, f.part(), kPackSha, 1000).is(errInvalidPack));
    EXPECT_TRUE(checkPack(f.in, ctx, store::packPart(std::string(64, '1')), kPackSha, 1000).is(base::errNotFound));
}

TEST(PackFetch, CancelledContextEndsTheAttempts) {
    PackServer s([](const HttpRequest&, int) { return httpResponse(503, ""); });
    Folder f(s);
    base::CancelScope scope = base::withCancel(base::Context::background());
    f.in.Options.retryDelay = [&](int) {
        scope.cancel(base::errUpdateStalled);
        return std::chrono::nanoseconds(0);
    };
    base::Error err = fetchPack(f.in, scope.ctx, s.server.url("/p"), kPackSha, 1000, f.counter(), f.part());
    EXPECT_TRUE(err.is(base::errUpdateStalled)) << err.text();
    EXPECT_EQ(s.requests().size(), 1u);
}

TEST(PackFetch, FullDiskIsASpaceErrorAndNeverRetried) {
    // A write that fails for lack of space, as the platform layer reports it
    // (the disk itself cannot be filled in every test environment).
    for (bool resumed : {false, true}) {
        PackServer s([](const HttpRequest& req, int) {
            if (req.header("Range") == "bytes=100-") return Reply(partial206(100, "bytes 100-999/1000"));
            return Reply(ok200(kPack));
        });
        Folder f(s);
        if (resumed) f.dir.put(f.part(), kPack.substr(0, 100));
        f.in.Options.diskWrite = [](std::string_view, std::size_t) {
            return base::Error::system("escribir: No space left on device", 28, base::errNoSpace);
        };
        freshTargets targets(sampleManifest());
        base::Error err = installPack(f.in, base::Context::background(), s.server.url("/packs/" + kPackSha + ".tar.gz"),
                                      kPackSha, 1000, targets, f.counter(), nullptr);
        ASSERT_TRUE(err) << resumed;
        EXPECT_TRUE(err.is(base::errNoSpaceForUpdate)) << err.text();
        EXPECT_TRUE(err.is(base::errNoSpace)) << err.text();
        EXPECT_FALSE(err.is(base::errCatalogDownload)) << err.text();
        EXPECT_FALSE(isRetryable(err)) << err.text();
        EXPECT_EQ(s.requests().size(), 1u) << resumed;
        EXPECT_TRUE(f.backoffs.empty()) << resumed;
        EXPECT_TRUE(f.phases.empty()) << resumed;  // not given up as a damaged pack
    }
}

}  // namespace
}  // namespace orvelplan
