#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/net/transport.h"
#include "orvelplan/slot/slot_files.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using namespace orvelplan::testing;
using base::errUpdateRejected;
using TempFolder = ::testsupport::TempDir;

const std::string kBody = "el contenido publicado del archivo";
const std::string kURL = "https://cdn.example/r41/data/file.bin";
const std::string kStage = ".update/tx/0123456789abcdef0123456789abcdef/s/data/file.bin";

stageEntry entryFor(std::string url = kURL) {
    return {"data/file.bin", std::move(url), static_cast<std::int64_t>(kBody.size()), sha256Hex(kBody)};
}

// Canned answers, one per request in turn (the last one repeats).
class FakeHTTP final : public HTTPDoer {
public:
    struct Answer {
        long status = 200;
        std::vector<Header> headers;
        std::string body;
        bool transportFailure = false;
        bool redirect = false;
        // The connection drops after this many body bytes (none: never).
        std::optional<std::size_t> cutAfter = std::nullopt;
    };
    base::Result<Response> Do(const Request& req, BodySink& sink) override {
        Answer a;
        {
            std::lock_guard lock(mu);
            ++requests;
            std::string range;
            for (const Header& h : req.headers) {
                if (h.name == "Accept-Encoding") acceptEncoding = h.value;
                if (h.name == "Range") range = h.value;
            }
            ranges.push_back(range);
            a = answers.at(std::min<std::size_t>(next++, answers.size() - 1));
        }
        if (req.context.done()) return base::fail(req.context.cause());
        if (a.transportFailure) return base::fail(base::Error::wrapping("conexion cortada", errTransport));
        if (a.redirect) return base::fail(base::Error::wrapping("redireccion", {errUpdateRejected, errTransport}));
        Response resp;
        resp.status = a.status;
        resp.headers = a.headers;
        if (base::Error err = sink.head(resp)) return base::fail(err);
        // In pieces, as a network hands them over.
        for (std::size_t at = 0; at < a.body.size(); at += 7) {
            if (a.cutAfter && at >= *a.cutAfter) return base::fail(base::Error::wrapping("conexion cortada", errTransport));
            std::string_view piece = std::string_view(a.body).substr(at, 7);
            if (base::Error err = sink.body(bytesOf(piece))) return base::fail(err);
            resp.bodyBytes += piece.size();
        }
        return resp;
    }
    std::mutex mu;
    std::vector<Answer> answers;
    std::size_t next = 0;
    int requests = 0;
    std::string acceptEncoding;
    std::vector<std::string> ranges;  // each request's Range header ("" for none)
};

using Answer = FakeHTTP::Answer;

Answer ok(std::string body = kBody) { return {200, {}, std::move(body)}; }
Answer status(long code) { return {code, {}, "error"}; }
Answer failing() {
    Answer a;
    a.transportFailure = true;
    return a;
}
Answer redirecting() {
    Answer a;
    a.redirect = true;
    return a;
}

struct Fixture {
    TempFolder dir;
    std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
    Installer in;
    std::vector<int> delays;  // attempts whose back-off was asked for
    int pulses = 0;
    std::vector<std::int64_t> reports;

    Fixture() {
        std::vector<std::string> origins = {"https://cdn.example"};
        auto opened = OpenSlotInstaller(dir.path(), testPublic(), origins, nullptr);
        EXPECT_TRUE(opened) << opened.error().text();
        in = std::move(*opened);
        in.Options.HTTP = http;
        in.Options.retryDelay = [this](int attempt) {
            delays.push_back(attempt);
            return std::chrono::nanoseconds(0);
        };
        EXPECT_FALSE(slotParents(in, kStage));
    }
    base::Result<std::string> stage(const std::optional<std::string>& rollback = std::nullopt,
                                    const stageEntry& e = entryFor()) {
        return slotStageFile(
            in, in.ctx(), kStage, rollback, [this] { ++pulses; }, [this](std::int64_t n) { reports.push_back(n); }, e);
    }
    bool staged() const { return fs::exists(dir.path() / kStage); }
};

TEST(SlotStageFile, DownloadAnswers) {
    const std::string tooLong = kBody + "!";
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        bool ok;
        int requests;
        std::vector<int> backoffs;
        bool retryable;  // of the final error
        bool stageLeft;  // a stage file remains after a failure
    } cases[] = {
        {"200 at once", {ok()}, true, 1, {}, false, false},
        {"404 fails at once", {status(404)}, false, 1, {}, false, false},
        {"503 three times then 200", {status(503), status(503), status(503), ok()}, true, 4, {0, 1, 2}, false, false},
        {"503 for ever", {status(503)}, false, 4, {0, 1, 2}, true, false},
        {"408 and 429 are retried", {status(408), status(429), ok()}, true, 3, {0, 1}, false, false},
        {"transport failure is retried", {failing(), ok()}, true, 2, {0}, false, false},
        {"redirect is refused", {redirecting()}, false, 1, {}, false, false},
        {"one byte too long, retried", {ok(tooLong), ok()}, true, 2, {0}, false, false},
        {"one byte too long for ever", {ok(tooLong)}, false, 4, {0, 1, 2}, true, true},
        {"short body, retried", {ok(kBody.substr(3)), ok()}, true, 2, {0}, false, false},
        {"other digest, retried", {ok(std::string(kBody.size(), 'z')), ok()}, true, 2, {0}, false, false},
        {"Content-Encoding refused without retry", {{200, {{"Content-Encoding", "gzip"}}, kBody}}, false, 1, {}, false, false},
        {"Content-Encoding identity refused too", {{200, {{"Content-Encoding", "identity"}}, kBody}}, false, 1, {}, false, false},
        {"wrong Content-Length refused", {{200, {{"Content-Length", "5"}}, kBody}}, false, 1, {}, false, false},
        {"right Content-Length", {{200, {{"Content-Length", std::to_string(kBody.size())}}, kBody}}, true, 1, {}, false, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.http->answers = c.answers;
        auto fp = f.stage();
        ASSERT_EQ(fp.has_value(), c.ok) << c.name << ": " << (fp ? "" : fp.error().text());
        EXPECT_EQ(f.http->requests, c.requests) << c.name;
        EXPECT_EQ(f.delays, c.backoffs) << c.name;
        EXPECT_EQ(f.http->acceptEncoding, "identity") << c.name;
        if (c.ok) {
            EXPECT_EQ(f.dir.get(kStage), kBody) << c.name;
            auto file = slotOpen(f.in, kStage);
            ASSERT_TRUE(file);
            EXPECT_EQ(*fp, fileFingerprint(*file)) << c.name;
            ASSERT_FALSE(f.reports.empty()) << c.name;
            EXPECT_EQ(f.reports.back(), static_cast<std::int64_t>(kBody.size())) << c.name;
            EXPECT_GT(f.pulses, 0) << c.name;
        } else {
            EXPECT_EQ(isRetryable(fp.error()), c.retryable) << c.name << ": " << fp.error().text();
            EXPECT_EQ(f.staged(), c.stageLeft) << c.name;
            if (!c.retryable) {
                EXPECT_TRUE(fp.error().is(errUpdateRejected)) << c.name;
            }
        }
    }
}

TEST(SlotStageFile, BackoffWaitsOneTwoFourSeconds) {
    // The attempts whose pauses were asked for, without retryDelay.
    Fixture f;
    f.http->answers = {status(503), status(503), status(503), ok()};
    ASSERT_TRUE(f.stage());
    f.in.Options.retryDelay = nullptr;
    std::vector<std::chrono::nanoseconds> waits;
    for (int attempt : f.delays) waits.push_back(backoffDelay(f.in, attempt));
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                             std::chrono::seconds(4)}));
}

TEST(SlotStageFile, RetryStatusText) {
    Fixture f;
    f.http->answers = {status(502)};
    f.in.Options.retryDelay = nullptr;
    auto fp = slotStageObject(f.in, f.in.ctx(), kStage, nullptr, nullptr, entryFor());
    ASSERT_FALSE(fp);
    EXPECT_TRUE(isRetryable(fp.error()));
    EXPECT_EQ(fp.error().text(), "objeto http 502");
    EXPECT_FALSE(f.staged());
}

TEST(SlotStageFile, EndsEarlyWithContextCause) {
    Fixture f;
    f.http->answers = {status(503)};
    const base::Error why = base::Error::make("actualizacion sin progreso de prueba");
    auto scope = base::withCancel(base::Context::background());
    f.in.Context = scope.ctx;
    // The first back-off finds the context ended.
    f.in.Options.retryDelay = [&](int) {
        scope.cancel(why);
        return std::chrono::nanoseconds(0);
    };
    auto fp = f.stage();
    ASSERT_FALSE(fp);
    EXPECT_TRUE(fp.error().is(why));
    EXPECT_EQ(f.http->requests, 1);
}

TEST(SlotStageFile, RollbackCopiesFromBackupAndNeverDownloads) {
    const std::string source = "fedcba9876543210fedcba9876543210";
    const std::string backup = ".update/tx/" + source + "/b/data/file.bin";
    struct Case {
        const char* name;
        std::optional<std::string> backupBytes;
        bool ok;
        base::Error is;
    } cases[] = {
        {"backup present", kBody, true, {}},
        {"backup lacks the file", std::nullopt, false, base::errNotFound},
        {"backup differs", std::string(kBody.size(), 'q'), false, errUpdateRejected},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.http->answers = {ok()};
        if (c.backupBytes) f.dir.put(backup, *c.backupBytes);
        auto fp = f.stage(source);
        ASSERT_EQ(fp.has_value(), c.ok) << c.name;
        EXPECT_EQ(f.http->requests, 0) << c.name;
        if (c.ok) {
            EXPECT_EQ(f.dir.get(kStage), kBody) << c.name;
            EXPECT_EQ(f.dir.get(backup), kBody) << c.name;  // the backup stays
            EXPECT_EQ(f.reports.back(), static_cast<std::int64_t>(kBody.size())) << c.name;
        } else {
            EXPECT_TRUE(fp.error().is(c.is)) << c.name << ": " << fp.error().text();
        }
    }
}

Answer partial(std::size_t from, std::string contentRange, std::string body = kBody) {
    return {206, {{"Content-Range", std::move(contentRange)}}, body.substr(from)};
}

TEST(SlotStageFile, ResumesWhatAnEarlierAttemptLeft) {
    const std::string rest = "bytes 10-" + std::to_string(kBody.size() - 1) + "/" + std::to_string(kBody.size());
    Answer cut = ok();
    cut.cutAfter = 14;  // two pieces of 7
    struct Case {
        const char* name;
        std::optional<std::string> part;  // what the stage file holds before
        std::vector<Answer> answers;
        std::vector<std::string> ranges;  // asked for, in order
        std::vector<int> backoffs;
    } cases[] = {
        {"206 with the rest", kBody.substr(0, 10), {partial(10, rest)}, {"bytes=10-"}, {}},
        {"206 with another Content-Range: from empty",
         kBody.substr(0, 10),
         {partial(11, "bytes 11-33/34"), ok()},
         {"bytes=10-", ""},
         {0}},
        {"206 with another total: from empty",
         kBody.substr(0, 10),
         {partial(10, "bytes 10-33/35"), ok()},
         {"bytes=10-", ""},
         {0}},
        {"206 with a length that is not the rest: from empty",
         kBody.substr(0, 10),
         {{206, {{"Content-Range", rest}, {"Content-Length", "5"}}, kBody.substr(10)}, ok()},
         {"bytes=10-", ""},
         {0}},
        {"200 to a range restarts from empty", kBody.substr(0, 10), {ok()}, {"bytes=10-"}, {}},
        {"part longer than the file is discarded", kBody + "sobra", {ok()}, {""}, {}},
        {"whole part with the right digest is kept", kBody, {status(500)}, {}, {}},
        {"whole part with another digest is fetched again", std::string(kBody.size(), 'x'), {ok()}, {""}, {}},
        {"resumed file with the wrong digest is fetched again from empty",
         std::string(10, 'x'),
         {partial(10, rest), ok()},
         {"bytes=10-", ""},
         {0}},
        {"cut connection resumes after the bytes written", std::nullopt, {cut, partial(14, "bytes 14-33/34")},
         {"", "bytes=14-"}, {0}},
    };
    for (const Case& c : cases) {
        Fixture f;
        if (c.part) f.dir.put(kStage, *c.part);
        f.http->answers = c.answers;
        auto fp = f.stage();
        ASSERT_TRUE(fp) << c.name << ": " << fp.error().text();
        EXPECT_EQ(f.dir.get(kStage), kBody) << c.name;
        EXPECT_EQ(f.http->ranges, c.ranges) << c.name;
        EXPECT_EQ(f.delays, c.backoffs) << c.name;
        ASSERT_FALSE(f.reports.empty()) << c.name;
        EXPECT_EQ(f.reports.back(), static_cast<std::int64_t>(kBody.size())) << c.name;
        auto file = slotOpen(f.in, kStage);
        ASSERT_TRUE(file) << c.name;
        EXPECT_EQ(*fp, fileFingerprint(*file)) << c.name;
    }
}

TEST(SlotStageFile, ResumedBytesAreWrittenOnce) {
    // Every byte that reaches the disk, over all attempts: the file's size
    // once, however often the connection drops.
    Fixture f;
    std::vector<Answer> answers;
    answers.push_back(ok());
    answers.back().cutAfter = 7;
    answers.push_back(partial(7, "bytes 7-33/34"));
    answers.back().cutAfter = 14;  // at byte 21
    answers.push_back(partial(21, "bytes 21-33/34"));
    f.http->answers = answers;
    std::int64_t written = 0;
    f.in.Options.diskWrite = [&](std::string_view, std::size_t n) {
        written += static_cast<std::int64_t>(n);
        return base::Error();
    };
    auto fp = f.stage();
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(f.dir.get(kStage), kBody);
    EXPECT_EQ(f.http->ranges, (std::vector<std::string>{"", "bytes=7-", "bytes=21-"}));
    EXPECT_EQ(written, static_cast<std::int64_t>(kBody.size()));
    // The running count only grows: no byte was counted twice.
    for (std::size_t i = 1; i < f.reports.size(); ++i) EXPECT_GE(f.reports[i], f.reports[i - 1]);
    EXPECT_EQ(f.reports.back(), static_cast<std::int64_t>(kBody.size()));
}

TEST(SlotStageFile, FullDiskIsASpaceErrorAndNotRetried) {
    for (bool resumed : {false, true}) {
        Fixture f;
        if (resumed) f.dir.put(kStage, kBody.substr(0, 10));
        f.http->answers = {resumed ? partial(10, "bytes 10-33/34") : ok()};
        int writes = 0;
        f.in.Options.diskWrite = [&](std::string_view path, std::size_t) {
            EXPECT_EQ(path, kStage);
            return ++writes == 2 ? base::Error::system("escribir: No space left on device", 28, base::errNoSpace)
                                 : base::Error();
        };
        auto fp = f.stage();
        ASSERT_FALSE(fp) << resumed;
        EXPECT_TRUE(fp.error().is(base::errNoSpaceForUpdate)) << fp.error().text();
        EXPECT_TRUE(fp.error().is(base::errNoSpace)) << fp.error().text();  // the cause stays recognisable
        EXPECT_FALSE(isRetryable(fp.error())) << fp.error().text();
        EXPECT_FALSE(fp.error().is(base::errCatalogDownload)) << fp.error().text();
        EXPECT_EQ(f.http->requests, 1) << resumed;
        EXPECT_TRUE(f.delays.empty()) << resumed;
    }
}

// The same answers from a real HTTPS server on the loopback interface.
TEST(SlotStageFile, RealServer) {
    using namespace orvelplan::testsupport;
    TestCA ca("CA de prueba de staging");
    Identity id = ca.issue();
    TempFile caFile("vuro-stage-ca", ca.pem());
    std::mutex mu;
    std::map<std::string, int> hits;
    TlsServer server(id, [&](Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            int n;
            {
                std::lock_guard lock(mu);
                n = hits[req.target]++;
            }
            std::string answer;
            if (req.header("Accept-Encoding") != "identity") {
                answer = httpResponse(400, "");
            } else if (req.target == "/missing") {
                answer = httpResponse(404, "no");
            } else if (req.target == "/busy") {
                answer = n < 3 ? httpResponse(503, "ocupado") : httpResponse(200, kBody);
            } else if (req.target == "/long") {
                // Chunked: no length announced, so only the body itself can tell.
                const std::string body = kBody + "!";
                char size[16];
                std::snprintf(size, sizeof size, "%zx", body.size());
                answer = "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
                         "\r\n0\r\n\r\n";
            } else if (req.target == "/long-announced") {
                answer = httpResponse(200, kBody + "!");
            } else if (req.target == "/gzip") {
                answer = httpResponse(200, kBody, "Content-Encoding: gzip\r\n");
            }
            if (!c.write(answer)) return;
        }
    });
    struct Case {
        const char* path;
        bool ok;
        int requests;
        std::vector<int> backoffs;
        bool retryable;
    } cases[] = {
        {"/missing", false, 1, {}, false},
        {"/busy", true, 4, {0, 1, 2}, false},
        {"/long", false, 4, {0, 1, 2}, true},
        {"/long-announced", false, 1, {}, false},
        {"/gzip", false, 1, {}, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        OpenOptions opts;
        opts.http.caFile = caFile.path();
        std::vector<std::string> origins = {server.origin()};
        auto opened = OpenSlotInstaller(f.dir.path(), testPublic(), origins, nullptr, opts);
        ASSERT_TRUE(opened) << opened.error().text();
        f.in.Options.HTTP = opened->Options.HTTP;
        auto fp = f.stage(std::nullopt, entryFor(server.url(c.path)));
        ASSERT_EQ(fp.has_value(), c.ok) << c.path << ": " << (fp ? "" : fp.error().text());
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(hits[c.path], c.requests) << c.path;
        }
        EXPECT_EQ(f.delays, c.backoffs) << c.path;
        if (c.ok) {
            EXPECT_EQ(f.dir.get(kStage), kBody) << c.path;
        } else {
            EXPECT_EQ(isRetryable(fp.error()), c.retryable) << c.path << ": " << fp.error().text();
            EXPECT_TRUE(fp.error().is(errUpdateRejected)) << c.path;
        }
    }
}

}  // namespace
}  // namespace orvelplan
