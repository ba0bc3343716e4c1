#include "orvelplan/slot/patch_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/slot/slot_stage.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;

// Small chunks keep the files small: about 8 KiB on average.
constexpr chunkParams kParams{4096, 8192, 32768};
constexpr std::size_t kSize = 512 * 1024;

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

class memoryReader final : public Reader {
public:
    explicit memoryReader(std::string_view s) : s_(s) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min(buf.size(), s_.size());
        std::copy_n(s_.begin(), n, reinterpret_cast<char*>(buf.data()));
        s_.remove_prefix(n);
        return n;
    }

private:
    std::string_view s_;
};

// Static files behind an HTTPS origin that honours single ranges (or, with
// ignoreRanges, answers them with the whole file and 200), every request
// recorded with its range.
class Origin final : public HTTPDoer {
public:
    base::Result<Response> Do(const Request& req, BodySink& sink) override {
        std::string range;
        for (const Header& h : req.headers) {
            if (h.name == "Range") range = h.value;
        }
        std::string body;
        {
            std::lock_guard lock(mu);
            requests.emplace_back(req.url, range);
            auto it = files.find(req.url);
            if (it == files.end()) return base::fail(base::errorf("%w: no route", errTransport));
            body = it->second;
        }
        Response resp;
        resp.status = 200;
        long long first = 0, last = -1;
        if (!range.empty() && !ignoreRanges && std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) == 2) {
            resp.status = 206;
            resp.headers.push_back({"Content-Range", base::format("bytes %d-%d/%d", first, last, body.size())});
            body = body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
        }
        if (base::Error err = sink.head(resp)) return base::fail(err);
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            auto piece = std::string_view(body).substr(at, 4096);
            if (base::Error err = sink.body(bytesOf(piece))) return base::fail(err);
            sent += static_cast<std::int64_t>(piece.size());
            resp.bodyBytes += piece.size();
        }
        return resp;
    }
    // Requests for url: whole (no range) and ranged.
    std::pair<int, int> count(const std::string& url) {
        std::lock_guard lock(mu);
        std::pair<int, int> n{0, 0};
        for (const auto& [u, r] : requests) {
            if (u == url) (r.empty() ? n.first : n.second)++;
        }
        return n;
    }

    std::mutex mu;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> requests;
    std::atomic<std::int64_t> sent{0};
    bool ignoreRanges = false;
};

struct Staged {
    std::string path;
    std::int64_t reused;
    std::int64_t downloaded;
};

struct PatchFixture {
    ::testsupport::TempDir dir{"vuro-patch"};
    std::shared_ptr<Origin> origin = std::make_shared<Origin>();
    Installer in;
    Manifest next;
    slotPlan plan;
    patchMap map;
    std::unordered_map<std::string_view, const File*> byPath;
    std::vector<Staged> staged;
    std::vector<std::array<std::int64_t, 4>> fileProgress;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::function<void()> onPulse;

    PatchFixture() {
        std::vector<std::string> origins = {"https://cdn.example"};
        auto opened = OpenSlotInstaller(dir.path(), testPublic(), origins, [](std::string_view p) { return SafePath(p); });
        EXPECT_TRUE(opened);
        in = std::move(*opened);
        in.Options.HTTP = origin;
        in.Options.retryDelay = [](int) { return std::chrono::nanoseconds(0); };
        in.Options.Staged = [this](std::string_view p, std::int64_t r, std::int64_t d) {
            staged.push_back({std::string(p), r, d});
        };
        in.Options.FileProgress = [this](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
            fileProgress.push_back({a, b, c, d});
        };
        in.Options.Progress = [this](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); };
        plan.id = std::string(32, '5');
        map.schema = 1;
        map.channel = "orvel";
    }
    // The live file at path, which the plan replaces (same path) or removes.
    void live(const std::string& path, const std::string& body, bool removed = false) {
        dir.put(path, body);
        const slotAsset old{sha256Hex(body), static_cast<std::int64_t>(body.size())};
        if (removed) plan.changes.push_back({path, "delete", old, std::nullopt, "", ""});
        else oldOf[path] = old;
    }
    // A new file of the release, published with or without an index.
    const File& publish(const std::string& path, const std::string& body) {
        File f{path, "https://cdn.example/" + path, static_cast<std::int64_t>(body.size()), sha256Hex(body)};
        origin->files[f.url] = body;
        next.files.push_back(f);
        std::optional<slotAsset> old;
        if (auto it = oldOf.find(path); it != oldOf.end()) old = it->second;
        plan.changes.push_back({path, old ? "replace" : "add", old, assetOf(f), "", ""});
        return next.files.back();
    }
    // Publishes index bytes for the file body under the map.
    patchEntry& index(const std::string& body, const std::string& object) {
        const std::string sha = sha256Hex(object);
        const std::string url = "https://cdn.example/chunks/" + sha;
        origin->files[url] = object;
        map.indexes.push_back({sha256Hex(body), url, static_cast<std::int64_t>(object.size()), sha});
        return map.indexes.back();
    }
    static chunkIndex cut(const std::string& body) {
        memoryReader r(body);
        auto idx = buildChunkIndex(r, kParams);
        EXPECT_TRUE(idx);
        return *idx;
    }
    base::Error stage(bool withMap = true) {
        byPath.clear();
        for (const File& f : next.files) byPath.emplace(f.path, &f);
        return slotStage(in, plan, byPath, std::nullopt, [this] { if (onPulse) onPulse(); }, withMap ? &map : nullptr);
    }
    std::string stagedBytes(const std::string& path) { return dir.get(plan.stage(path)); }

    std::map<std::string, slotAsset> oldOf;
};

// The old release's file and the new one: 4 KiB overwritten in the middle.
struct Versions {
    std::string before = randomBytes(kSize, 1);
    std::string after = [this] {
        std::string s = before;
        const std::string edit = randomBytes(4096, 2);
        s.replace(kSize / 2, edit.size(), edit);
        return s;
    }();
};

TEST(PatchStage, ChangedFileFromLocalChunksAndRanges) {
    struct Case {
        const char* name;
        bool moved;  // the old content lies under another path, which the plan removes
    };
    for (const Case c : {Case{"same path", false}, Case{"moved", true}}) {
        SCOPED_TRACE(c.name);
        PatchFixture f;
        Versions v;
        f.live(c.moved ? "data/old.pak" : "data/big.pak", v.before, c.moved);
        const File& big = f.publish("data/big.pak", v.after);
        f.index(v.after, encodeChunkIndex(PatchFixture::cut(v.after)));
        ASSERT_FALSE(f.stage());
        EXPECT_TRUE(f.stagedBytes("data/big.pak") == v.after);
        EXPECT_EQ(f.origin->count(big.url).first, 0);  // never the whole file
        EXPECT_GE(f.origin->count(big.url).second, 1);
        ASSERT_EQ(f.staged.size(), 1u);
        EXPECT_EQ(f.staged[0].path, "data/big.pak");
        // What changed and the chunks around it, not the file.
        EXPECT_GT(f.staged[0].downloaded, 4096);
        EXPECT_LT(f.staged[0].downloaded, 4 * 32768);
        EXPECT_EQ(f.staged[0].reused + f.staged[0].downloaded, static_cast<std::int64_t>(kSize));
        EXPECT_FALSE(f.plan.changes.back().staged.empty());
    }
}

TEST(PatchStage, WholeFileWhenThePatchCannotServe) {
    // Each case spoils one thing; the file is then downloaded whole, once,
    // and staged right.
    struct Case {
        const char* name;
        bool map;
        std::function<void(PatchFixture&, const Versions&)> spoil;
        int indexRequests;  // downloads of the index object
        int ranged;         // ranged requests of the file
    };
    const Case cases[] = {
        {"no map", false, [](PatchFixture&, const Versions&) {}, 0, 0},
        {"file without entry", true,
         [](PatchFixture& f, const Versions& v) { f.map.indexes[0].file = sha256Hex(v.before); }, 0, 0},
        {"index over its bound", true,
         [](PatchFixture& f, const Versions&) { f.map.indexes[0].size = largestChunkIndex(kSize) + 1; }, 0, 0},
        {"index of another file", true,
         [](PatchFixture& f, const Versions& v) {
             f.origin->files[f.map.indexes[0].url] = encodeChunkIndex(PatchFixture::cut(v.before));
         },
         1, 0},
        {"200 to a range", true, [](PatchFixture& f, const Versions&) { f.origin->ignoreRanges = true; }, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchFixture f;
        Versions v;
        f.live("data/big.pak", v.before);
        const File& big = f.publish("data/big.pak", v.after);
        const patchEntry& e = f.index(v.after, encodeChunkIndex(PatchFixture::cut(v.after)));
        const std::string indexURL = e.url;
        c.spoil(f, v);
        ASSERT_FALSE(f.stage(c.map));
        EXPECT_TRUE(f.stagedBytes("data/big.pak") == v.after);
        EXPECT_EQ(f.origin->count(indexURL).first, c.indexRequests);
        EXPECT_EQ(f.origin->count(big.url), (std::pair<int, int>{1, c.ranged}));
        ASSERT_EQ(f.staged.size(), 1u);
        EXPECT_EQ(f.staged[0].reused, 0);
        EXPECT_EQ(f.staged[0].downloaded, static_cast<std::int64_t>(kSize));
    }
}

TEST(PatchStage, HostileIndexClaimingChunksTheFileLacks) {
    // The index has the file's size and SHA-256 (the signed entry says so),
    // but claims for some chunks the bytes of the old release: kept from
    // disk or fetched, they cannot make the catalog's file, so it comes whole.
    struct Case {
        const char* name;
        bool localOld;  // the claimed chunks are on disk
    };
    for (const Case c : {Case{"claimed chunks on disk", true}, Case{"claimed chunks only remote", false}}) {
        SCOPED_TRACE(c.name);
        PatchFixture f;
        Versions v;
        if (c.localOld) f.live("data/big.pak", v.before);
        const File& big = f.publish("data/big.pak", v.after);
        // The old file's chunks, under the new file's size and SHA-256.
        chunkIndex lie = PatchFixture::cut(v.before);
        lie.file = sha256(v.after);
        f.index(v.after, encodeChunkIndex(lie));
        ASSERT_FALSE(f.stage());
        EXPECT_TRUE(f.stagedBytes("data/big.pak") == v.after);
        EXPECT_EQ(f.origin->count(big.url).first, 1);
        EXPECT_LE(f.origin->count(big.url).second, 1);
        // At most the whole file twice: the ranges never exceed it.
        EXPECT_LE(f.origin->sent.load(), 2 * static_cast<std::int64_t>(kSize) + 4096);
    }
}

TEST(PatchStage, DamagedLocalChunkIsDownloaded) {
    // The old file changes on disk after it was cut: the chunk read back no
    // longer has its SHA-256, so it is fetched by range instead of poisoning
    // the new file (no whole download needed).
    PatchFixture f;
    Versions v;
    f.live("data/big.pak", v.before);
    const File& big = f.publish("data/big.pak", v.after);
    f.index(v.after, encodeChunkIndex(PatchFixture::cut(v.after)));
    bool damaged = false;
    f.onPulse = [&] {
        if (damaged) return;
        damaged = true;
        std::fstream live(f.dir.path() / "data/big.pak", std::ios::in | std::ios::out | std::ios::binary);
        live.seekp(static_cast<std::streamoff>(kSize - 10000));
        live.write("damage", 6);
    };
    ASSERT_FALSE(f.stage());
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(f.stagedBytes("data/big.pak") == v.after);
    EXPECT_EQ(f.origin->count(big.url).first, 0);
    ASSERT_EQ(f.staged.size(), 1u);
    EXPECT_GE(f.origin->count(big.url).second, 2);  // the edit and the damage
    EXPECT_EQ(f.staged[0].reused + f.staged[0].downloaded, static_cast<std::int64_t>(kSize));
}

TEST(PatchStage, ProgressCountsWhatIsDownloaded) {
    // A patched file and a whole one: the byte total is the patch's ranges
    // plus the whole file, and the counts end there.
    PatchFixture f;
    f.in.Options.StageWorkers = 1;
    Versions v;
    f.live("data/big.pak", v.before);
    f.publish("data/big.pak", v.after);
    f.index(v.after, encodeChunkIndex(PatchFixture::cut(v.after)));
    const std::string small = randomBytes(3000, 9);
    f.publish("data/small.dat", small);
    ASSERT_FALSE(f.stage());
    ASSERT_EQ(f.staged.size(), 2u);
    const std::int64_t patch = f.staged[0].path == "data/big.pak" ? f.staged[0].downloaded : f.staged[1].downloaded;
    const std::int64_t want = patch + 3000;
    ASSERT_FALSE(f.fileProgress.empty());
    EXPECT_EQ(f.fileProgress.back(), (std::array<std::int64_t, 4>{2, 2, want, want}));
    EXPECT_EQ(f.progress.back(), (std::pair<std::int64_t, std::int64_t>{want, want}));
    for (std::size_t i = 1; i < f.fileProgress.size(); ++i) {
        EXPECT_GE(f.fileProgress[i][2], f.fileProgress[i - 1][2]);
        EXPECT_LE(f.fileProgress[i][2], f.fileProgress[i][3]);
    }
}

TEST(PatchStage, NoMapBesideAnOriginWithoutOne) {
    PatchFixture f;
    Anchor anchor{41, std::string(64, 'a')};
    EXPECT_FALSE(patchMapFor(f.in, base::Context::background(), "https://cdn.example/.release.json", anchor));
    EXPECT_EQ(f.origin->count("https://cdn.example/.patches.json").first, 1);
    EXPECT_FALSE(patchMapFor(f.in, base::Context::background(), "https://cdn.example/catalog.json", anchor));
    EXPECT_EQ(f.origin->requests.size(), 1u);
}

}  // namespace
}  // namespace orvelplan
