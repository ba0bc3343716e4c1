// Ranged chunk downloads against nginx on loopback: scattered chunks of a
// large file arrive byte for byte through real 206 answers, an interrupted
// file resumes without asking again for what it holds, and a server that
// does not serve ranges is refused at its first answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/net/range_fetch.h"
#include "orvelplan/net/transport.h"
#include "orvelplan/slot/slot_files.h"
#include "tests/orvelplan/tls_server.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHost = "127.0.0.61";
constexpr std::int64_t kTile = 64 * 1024;

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// nginx with its own certificate serving one large file.
struct Origin {
    ::testsupport::TempDir docroot{"vuro-rangos-raiz"};
    ::testsupport::TempDir prefix{"vuro-rangos-nginx"};
    orvelplan::testsupport::TestCA ca{"CA de prueba de rangos"};
    orvelplan::testsupport::TempFile caFile{"vuro-rangos-ca", ca.pem()};
    std::string body = randomBytes(48 << 20, 61);
    std::optional<::testsupport::Nginx> server;

    explicit Origin(const std::string& directives = {}) {
        docroot.put("objects/big.pak", body);
        auto id = ca.issue("IP:127.0.0.61");
        server.emplace(kHost, docroot.path(), ::testsupport::pemOf(nullptr, id.cert.get()),
                       ::testsupport::pemOf(id.key.get(), nullptr), prefix.path(), 1, directives);
    }
    std::string url() const { return std::string("https://") + kHost + ":8443/objects/big.pak"; }
    std::int64_t size() const { return static_cast<std::int64_t>(body.size()); }
    rangeChunk chunk(std::int64_t offset, std::int64_t length) const {
        return {
            offset, length,
            sha256(std::string_view(body).substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)))};
    }
    // The access log's lines for the file.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const std::string& l : server->accessLog()) {
            if (l.starts_with("/objects/big.pak ")) out.push_back(l);
        }
        return out;
    }
};

// Chunks of varied lengths scattered over the file: runs of neighbours, lone
// chunks, and gaps below and above the merge limit.
std::vector<rangeChunk> scattered(const Origin& o) {
    std::vector<rangeChunk> out;
    std::mt19937 gen(7);
    std::int64_t at = 3;
    while (true) {
        const std::int64_t length = kTile / 2 + static_cast<std::int64_t>(gen() % (3 * kTile));
        if (at + length > o.size()) break;
        out.push_back(o.chunk(at, length));
        const unsigned kind = gen() % 4;
        at += length + (kind == 0 ? 0 : kind == 1 ? 1000 : kind == 2 ? 3 * kTile : 40 * kTile);
    }
    return out;
}

// The file being built, on disk: each chunk written at its offset.
class FileSink final : public rangeSink {
public:
    explicit FileSink(const fs::path& path) : path_(path) {
        if (!fs::exists(path_)) std::ofstream(path_, std::ios::binary).flush();
    }
    base::Error chunk(std::size_t index, const rangeChunk& c, std::span<const std::uint8_t> bytes) override {
        if (stopAfter && delivered.size() == *stopAfter) return stopped;
        std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(c.offset);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        f.flush();
        if (!f) return base::Error::make("escritura fallida");
        delivered.push_back(index);
        return base::Error();
    }
    std::vector<std::size_t> delivered;
    std::optional<std::size_t> stopAfter;
    const base::Error stopped = base::Error::make("interrumpido");

private:
    fs::path path_;
};

class StreamReader final : public Reader {
public:
    explicit StreamReader(const fs::path& path) : in_(path, std::ios::binary) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        in_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        return static_cast<std::size_t>(in_.gcount());
    }

private:
    std::ifstream in_;
};

Installer clientFor(const Origin& o) {
    Installer in;
    HTTPOptions opts;
    opts.caFile = o.caFile.path();
    auto http = UpdateHTTP(opts);
    EXPECT_TRUE(http) << http.error().text();
    if (http) in.Options.HTTP = *http;
    in.Options.retryDelay = [](int) { return std::chrono::nanoseconds(0); };
    return in;
}

// first and last of an access log line's "bytes=a-b", and its status and body bytes.
struct Logged {
    long long first = -1, last = -1, status = 0, bytes = 0;
};
Logged parse(const std::string& line) {
    Logged l;
    std::sscanf(line.c_str(), "/objects/big.pak %lld \"bytes=%lld-%lld\" %lld", &l.status, &l.first, &l.last, &l.bytes);
    return l;
}

TEST(RangeFetchNginx, ScatteredChunksArriveByteForByte) {
    if (!::testsupport::nginxAvailable()) GTEST_SKIP() << "nginx no esta instalado en /usr/sbin/nginx";
    Origin o;
    ASSERT_TRUE(o.server->ok()) << o.server->error();
    ::testsupport::TempDir work{"vuro-rangos-juego"};
    const std::vector<rangeChunk> wanted = scattered(o);
    ASSERT_GT(wanted.size(), 20u);
    Installer in = clientFor(o);
    FileSink sink(work.path() / "big.pak.part");
    std::vector<std::int64_t> reports;
    rangeFetch job;
    job.url = o.url();
    job.size = o.size();
    job.chunks = wanted;
    job.merge = {kTile, 1 << 20};
    job.workers = 4;
    job.report = [&](std::int64_t n) { reports.push_back(n); };
    auto plan = planRanges(wanted, {}, o.size(), job.merge);
    ASSERT_TRUE(plan) << plan.error().text();

    auto r = fetchRanges(in, base::Context::background(), job, sink);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->planned, plannedBytes(*plan));
    EXPECT_EQ(r->downloaded, r->planned);
    EXPECT_EQ(r->requests, static_cast<int>(plan->size()));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), r->planned);
    EXPECT_EQ(sink.delivered.size(), wanted.size());

    const std::string built = work.get("big.pak.part");
    for (const rangeChunk& c : wanted) {
        const auto at = static_cast<std::size_t>(c.offset);
        const auto n = static_cast<std::size_t>(c.length);
        ASSERT_LE(at + n, built.size());
        EXPECT_EQ(built.compare(at, n, o.body, at, n), 0) << c.offset;
    }

    o.server->stop();  // the access log is complete
    const auto lines = o.requests();
    ASSERT_EQ(lines.size(), plan->size());
    std::int64_t served = 0;
    for (const std::string& line : lines) {
        const Logged l = parse(line);
        EXPECT_EQ(l.status, 206) << line;
        EXPECT_EQ(l.bytes, l.last - l.first + 1) << line;
        bool planned = false;
        for (const rangeRequest& q : *plan) planned |= q.first == l.first && q.last == l.last;
        EXPECT_TRUE(planned) << line;
        served += l.bytes;
    }
    EXPECT_EQ(served, r->planned);
    EXPECT_LT(r->planned, o.size() / 4);
}

TEST(RangeFetchNginx, AnInterruptedFileResumesWithoutAskingForWhatItHolds) {
    if (!::testsupport::nginxAvailable()) GTEST_SKIP() << "nginx no esta instalado en /usr/sbin/nginx";
    Origin o;
    ASSERT_TRUE(o.server->ok()) << o.server->error();
    ::testsupport::TempDir work{"vuro-rangos-reanudar"};
    const fs::path part = work.path() / "big.pak.part";
    const std::vector<rangeChunk> wanted = scattered(o);
    Installer in = clientFor(o);
    rangeFetch job;
    job.url = o.url();
    job.size = o.size();
    job.chunks = wanted;
    job.merge = {kTile, 1 << 20};
    job.workers = 1;

    FileSink first(part);
    first.stopAfter = wanted.size() / 2;
    auto cut = fetchRanges(in, base::Context::background(), job, first);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().sameAs(first.stopped)) << cut.error().text();
    ASSERT_EQ(first.delivered.size(), wanted.size() / 2);

    StreamReader reader(part);
    auto held = heldChunks(base::Context::background(), wanted, reader);
    ASSERT_TRUE(held) << held.error().text();
    std::size_t holding = 0;
    for (std::size_t i = 0; i < wanted.size(); ++i) holding += (*held)[i];
    EXPECT_EQ(holding, first.delivered.size());
    const std::size_t before = o.requests().size();

    job.done = *held;
    job.workers = 3;
    FileSink second(part);
    auto r = fetchRanges(in, base::Context::background(), job, second);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(first.delivered.size() + second.delivered.size(), wanted.size());
    const std::string built = work.get("big.pak.part");
    for (const rangeChunk& c : wanted) {
        const auto at = static_cast<std::size_t>(c.offset);
        const auto n = static_cast<std::size_t>(c.length);
        ASSERT_LE(at + n, built.size());
        EXPECT_EQ(built.compare(at, n, o.body, at, n), 0) << c.offset;
    }

    o.server->stop();
    const auto lines = o.requests();
    ASSERT_GT(lines.size(), before);
    for (std::size_t k = before; k < lines.size(); ++k) {
        const Logged l = parse(lines[k]);
        EXPECT_EQ(l.status, 206) << lines[k];
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (!(*held)[i]) continue;
            EXPECT_TRUE(l.last < wanted[i].offset || l.first >= wanted[i].offset + wanted[i].length)
                << lines[k] << " pide el trozo " << i;
        }
    }
}

TEST(RangeFetchNginx, AServerWithoutRangesIsRefusedAtOnce) {
    if (!::testsupport::nginxAvailable()) GTEST_SKIP() << "nginx no esta instalado en /usr/sbin/nginx";
    Origin o("max_ranges 0;");  // every answer is 200 with the whole file
    ASSERT_TRUE(o.server->ok()) << o.server->error();
    ::testsupport::TempDir work{"vuro-rangos-sin"};
    const std::vector<rangeChunk> wanted = scattered(o);
    Installer in = clientFor(o);
    FileSink sink(work.path() / "big.pak.part");
    rangeFetch job;
    job.url = o.url();
    job.size = o.size();
    job.chunks = wanted;
    job.workers = 1;
    auto r = fetchRanges(in, base::Context::background(), job, sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errRangeAnswer)) << r.error().text();
    EXPECT_TRUE(r.error().is(errRangeFetch)) << r.error().text();
    EXPECT_FALSE(isRetryable(r.error())) << r.error().text();
    EXPECT_TRUE(sink.delivered.empty());
    o.server->stop();
    const auto lines = o.requests();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse(lines[0]).status, 200) << lines[0];
}

}  // namespace
}  // namespace orvelplan
