// orvel refresh: the published release signed again as the next sequence,
// with a new validity period and the same content.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "base/encoding.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/store/installer.h"
#include "tests/orvel/orvel_fixture.h"
#include "tools/orvel/engine_commands.h"
#include "tools/orvel/publisher.h"

namespace orvel::tooltest {
namespace {

namespace fs = std::filesystem;
using orvelplan::Manifest;

constexpr std::int64_t kDay = 86400;

// The three signed documents of an origin, each checked as the launcher
// checks it against the current clock.
struct Documents {
    std::string catalogEnvelope;
    Manifest catalog;
    orvelplan::Anchor anchor;
    orvelplan::releaseHead head;
    std::optional<orvelplan::packIndex> index;
};

Documents documents(const Workspace& w) {
    Documents d;
    d.catalogEnvelope = text(w.origin / ".release.json");
    orvelplan::Digest digest{};
    orvelplan::CatalogCheck check;
    check.now = std::time(nullptr);
    check.payloadDigest = &digest;
    auto m = orvelplan::verifyCatalog(d.catalogEnvelope, w.publicKey(), check);
    EXPECT_TRUE(m) << m.error().text();
    if (!m) return d;
    d.catalog = *m;
    d.anchor = orvelplan::Anchor{m->sequence, base::hexEncode(digest)};

    auto head =
        orvelplan::verifiedPayload(text(w.origin / ".release.head.json"), w.publicKey(), orvelplan::kReleaseHeadTag,
                                   orvelplan::kReleaseHeadMax, orvelplan::kReleaseHeadMax);
    EXPECT_TRUE(head) << head.error().text();
    if (head) {
        EXPECT_FALSE(orvelplan::decode(*head, d.head));
    }

    if (fs::exists(w.origin / ".packs.json")) {
        // The engine's own check, on an installer whose origin is the published one.
        ::testsupport::TempDir dir("orvel-index");
        EngineOptions o;
        o.dir = dir.path();
        o.publicKeyHex = w.publicHex;
        o.origins = {"https://127.0.0.1:8443"};
        auto in = openEngine(o);
        EXPECT_TRUE(in) << in.error().text();
        if (!in) return d;
        auto index =
            orvelplan::verifyPackIndex(*in, text(w.origin / ".packs.json"), d.anchor.sequence, d.anchor.digest);
        EXPECT_TRUE(index) << index.error().text();
        if (index) d.index = *index;
    }
    return d;
}

// Every file under folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file())
            out[fs::relative(e.path(), folder).generic_string()] = {text(e.path()), e.last_write_time()};
    }
    return out;
}

TEST(Refresh, SignsTheSameContentAsTheNextSequence) {
    Workspace w;
    w.putGame(sampleGame());
    auto args = w.publishArgs(4);
    args.insert(args.end(), {"--release", "spring.1", "--min-launcher", "21"});
    ASSERT_EQ(run(args).status, 0);
    const Documents before = documents(w);
    ASSERT_TRUE(before.index);
    const auto objects = snapshot(w.origin / "files");
    const auto packs = snapshot(w.origin / "packs");

    auto refresh = w.refreshArgs();
    refresh.insert(refresh.end(), {"--valid-days", "3"});
    ToolRun r = run(refresh);
    ASSERT_EQ(r.status, 0) << r.err;
    const Documents after = documents(w);

    // The catalog: next sequence, same name, launcher floor and files, new period.
    EXPECT_EQ(after.catalog.sequence, 5);
    EXPECT_EQ(after.catalog.release, "spring.1");
    EXPECT_EQ(after.catalog.min_launcher, 21);
    EXPECT_EQ(after.catalog.files, before.catalog.files);
    EXPECT_EQ(after.catalog.expires_at - after.catalog.issued_at, 3 * kDay);
    EXPECT_LE(std::abs(after.catalog.issued_at - std::time(nullptr)), 60);
    EXPECT_NE(after.anchor.digest, before.anchor.digest);

    // The head names the new catalog envelope exactly.
    EXPECT_EQ(after.head.schema, 1);
    EXPECT_EQ(after.head.channel, "orvel");
    EXPECT_EQ(after.head.anchor, after.anchor);
    EXPECT_EQ(after.head.envelope_sha256, orvelplan::sha256Hex(after.catalogEnvelope));
    EXPECT_EQ(after.head.envelope_size, static_cast<std::int64_t>(after.catalogEnvelope.size()));
    EXPECT_EQ(after.head.expires_at, after.catalog.expires_at);

    // The index: the same packs, made for the new catalog, valid as long.
    ASSERT_TRUE(after.index);
    EXPECT_EQ(after.index->anchor, after.anchor);
    EXPECT_EQ(after.index->expires_at, after.catalog.expires_at);
    ASSERT_EQ(after.index->packs.size(), before.index->packs.size());
    for (std::size_t i = 0; i < after.index->packs.size(); ++i) {
        EXPECT_EQ(after.index->packs[i].url, before.index->packs[i].url);
        EXPECT_EQ(after.index->packs[i].sha256, before.index->packs[i].sha256);
        EXPECT_EQ(after.index->packs[i].size, before.index->packs[i].size);
    }

    // Objects and packs are not touched; nothing temporary is left.
    EXPECT_EQ(snapshot(w.origin / "files"), objects);
    EXPECT_EQ(snapshot(w.origin / "packs"), packs);
    for (const auto& e : fs::recursive_directory_iterator(w.origin)) {
        EXPECT_EQ(u8(e.path().filename()).find(".tmp"), std::string::npos) << e.path();
    }

    // It says what it did.
    EXPECT_NE(
        r.out.find("refreshed release=spring.1 sequence=5 digest=" + after.anchor.digest + " previous_sequence=4\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("files=" + std::to_string(sampleGame().size()) +
                         " packs=1 expires_at=" + std::to_string(after.catalog.expires_at) + "\n"),
              std::string::npos)
        << r.out;
}

TEST(Refresh, EveryRunRaisesTheSequence) {
    Workspace w;
    w.putGame(sampleGame());
    ASSERT_EQ(run(w.publishArgs(1)).status, 0);
    const Documents first = documents(w);
    std::vector<std::string> digests{first.anchor.digest};
    for (std::int64_t want : {2, 3}) {
        ToolRun r = run(w.refreshArgs());
        ASSERT_EQ(r.status, 0) << r.err;
        const Documents d = documents(w);
        EXPECT_EQ(d.catalog.sequence, want);
        EXPECT_EQ(d.head.anchor, d.anchor);
        ASSERT_TRUE(d.index);
        EXPECT_EQ(d.index->anchor, d.anchor);
        EXPECT_EQ(d.catalog.files, first.catalog.files);
        EXPECT_EQ(d.catalog.release, "r1");
        for (const auto& seen : digests) EXPECT_NE(d.anchor.digest, seen);
        digests.push_back(d.anchor.digest);
    }
    // The next publication must rise above the refreshed sequence.
    ToolRun stale = run(w.publishArgs(3));
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("not above 3"), std::string::npos) << stale.err;
    ASSERT_EQ(run(w.publishArgs(4)).status, 0);
    EXPECT_EQ(documents(w).catalog.sequence, 4);
}

TEST(Refresh, ValidDays) {
    struct Case {
        std::vector<std::string> extra;
        std::int64_t days;
    } cases[] = {{{}, 2}, {{"--valid-days", "1"}, 1}, {{"--valid-days", "30"}, 30}, {{"--valid-days=7"}, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        Workspace w;
        w.putGame(sampleGame());
        ASSERT_EQ(run(w.publishArgs(1)).status, 0);
        auto args = w.refreshArgs();
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Documents d = documents(w);
        EXPECT_EQ(d.catalog.expires_at - d.catalog.issued_at, c.days * kDay);
        EXPECT_EQ(d.head.expires_at, d.catalog.expires_at);
        ASSERT_TRUE(d.index);
        EXPECT_EQ(d.index->expires_at, d.catalog.expires_at);
    }
}

// A catalog that expired because the refresh job stopped is signed again:
// that is how players get going again.
TEST(Refresh, RenewsAnExpiredRelease) {
    Workspace w;
    w.putGame(sampleGame());
    PublishOptions o;
    o.keyFile = w.key;
    o.game = w.game;
    o.origin = w.origin;
    o.baseURL = "https://127.0.0.1:8443";
    o.sequence = 9;
    o.validDays = 2;
    o.now = static_cast<std::int64_t>(std::time(nullptr)) - 10 * kDay;
    auto published = publishRelease(o);
    ASSERT_TRUE(published) << published.error().text();
    orvelplan::CatalogCheck check;
    check.now = std::time(nullptr);
    ASSERT_FALSE(orvelplan::verifyCatalog(text(w.origin / ".release.json"), w.publicKey(), check))
        << "the published catalog should have expired";

    ToolRun r = run(w.refreshArgs());
    ASSERT_EQ(r.status, 0) << r.err;
    const Documents d = documents(w);
    EXPECT_EQ(d.catalog.sequence, 10);
    EXPECT_EQ(d.catalog.files, published->catalog.files);
    ASSERT_TRUE(d.index);
}

// An origin without a pack index keeps having none.
TEST(Refresh, WithoutPackIndex) {
    Workspace w;
    w.putGame(sampleGame());
    ASSERT_EQ(run(w.publishArgs(1)).status, 0);
    fs::remove(w.origin / ".packs.json");
    ToolRun r = run(w.refreshArgs());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("packs=0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no pack index"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(w.origin / ".packs.json"));
    const Documents d = documents(w);
    EXPECT_EQ(d.catalog.sequence, 2);
    EXPECT_EQ(d.head.anchor, d.anchor);
}

TEST(Refresh, RefusesWhatItCannotVouchFor) {
    struct Case {
        std::string name;
        std::function<void(Workspace&)> arrange;  // after a publication of sequence 1
        std::vector<std::string> args;            // empty: the workspace's refresh
        std::string why;
    };
    std::vector<Case> cases = {
        {"no origin folder", [](Workspace& w) { fs::remove_all(w.origin); }, {}, "publishes no release"},
        {"empty origin folder",
         [](Workspace& w) {
             fs::remove_all(w.origin);
             fs::create_directories(w.origin);
         },
         {},
         "publishes no release"},
        {"objects but no catalog",
         [](Workspace& w) { fs::remove(w.origin / ".release.json"); },
         {},
         "publishes no release"},
        {"another key",
         [](Workspace& w) {
             auto pub = generateKeyFile(w.root.path() / "other.pem");
             ASSERT_TRUE(pub);
         },
         {"other.pem"},
         "not a catalog signed by this key"},
        {"damaged catalog",
         [](Workspace& w) {
             std::string c = text(w.origin / ".release.json");
             c[c.find("payload_b64") + 20] ^= 1;
             w.root.put("origin/.release.json", c);
         },
         {},
         "not a catalog signed by this key"},
        {"index signed by another key",
         [](Workspace& w) {
             auto other = generateKeyFile(w.root.path() / "other.pem");
             ASSERT_TRUE(other);
             auto key = loadKeyFile(w.root.path() / "other.pem");
             ASSERT_TRUE(key);
             auto payload =
                 orvelplan::verifiedPayload(text(w.origin / ".packs.json"), w.publicKey(), orvelplan::kPackIndexTag,
                                            orvelplan::kPackIndexMax, orvelplan::kPackIndexMax);
             ASSERT_TRUE(payload);
             auto env = orvelplan::makeEnvelope(orvelplan::kPackIndexTag, *payload, *key);
             ASSERT_TRUE(env);
             w.root.put("origin/.packs.json", *env);
         },
         {},
         "not a pack index signed by this key"},
        {"index of another release",
         [](Workspace& w) {
             // A publication that stopped after its index: the index is one
             // release ahead of the catalog.
             const std::string catalog = text(w.origin / ".release.json");
             const std::string head = text(w.origin / ".release.head.json");
             w.root.put("game/data/new.dat", "new");
             ASSERT_EQ(run(w.publishArgs(2)).status, 0);
             w.root.put("origin/.release.json", catalog);
             w.root.put("origin/.release.head.json", head);
         },
         {},
         "was not made for the published catalog (sequence 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        w.putGame(sampleGame());
        ASSERT_EQ(run(w.publishArgs(1)).status, 0);
        c.arrange(w);
        if (::testing::Test::HasFatalFailure()) return;
        const bool hadOrigin = fs::exists(w.origin);
        const auto before = hadOrigin ? snapshot(w.origin) : decltype(snapshot(w.origin)){};
        auto args = w.refreshArgs();
        if (!c.args.empty()) args[2] = u8(w.root.path() / c.args[0]);
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("orvel refresh: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        // Nothing was written, not even the origin folder.
        EXPECT_EQ(fs::exists(w.origin), hadOrigin);
        if (hadOrigin) {
            EXPECT_EQ(snapshot(w.origin), before);
        }
    }
}

TEST(Refresh, BadUsage) {
    Workspace w;
    w.putGame(sampleGame());
    ASSERT_EQ(run(w.publishArgs(1)).status, 0);
    const std::string catalog = text(w.origin / ".release.json");
    struct Case {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"--valid-days", "0"}, "--valid-days must be an integer from 1 to 30"},
        {{"--valid-days", "31"}, "--valid-days must be an integer from 1 to 30"},
        {{"--valid-days", "two"}, "--valid-days must be an integer from 1 to 30"},
        {{"--sequence", "5"}, "unknown option --sequence"},
    };
    for (const auto& c : cases) {
        auto args = w.refreshArgs();
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: orvel refresh"), std::string::npos) << r.err;
    }
    for (const char* name : {"--key", "--out"}) {
        auto args = w.refreshArgs();
        auto it = std::find(args.begin(), args.end(), name);
        args.erase(it, it + 2);
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_NE(r.err.find(std::string(name) + " is required"), std::string::npos) << r.err;
    }
    EXPECT_EQ(text(w.origin / ".release.json"), catalog);
}

}  // namespace
}  // namespace orvel::tooltest
