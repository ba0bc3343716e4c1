#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/store/installer.h"
#include "tests/orvel/orvel_fixture.h"
#include "tools/orvel/publisher.h"

namespace orvel::tooltest {
namespace {

namespace fs = std::filesystem;
using orvelplan::Manifest;

// The entries of a pack: gzip, then ustar headers of 512 bytes.
std::map<std::string, std::string> packEntries(const fs::path& p) {
    std::map<std::string, std::string> out;
    gzFile gz = gzopen(u8(p).c_str(), "rb");
    if (!gz) {
        ADD_FAILURE() << "cannot open " << p;
        return out;
    }
    std::string tar;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) tar.append(buf, static_cast<std::size_t>(n));
    gzclose(gz);
    std::size_t pos = 0;
    while (pos + 512 <= tar.size() && tar[pos] != '\0') {
        std::string name(tar.data() + pos, strnlen(tar.data() + pos, 100));
        std::size_t size = std::stoull(std::string(tar.data() + pos + 124, 12), nullptr, 8);
        EXPECT_TRUE(tar[pos + 156] == '0' || tar[pos + 156] == '\0') << name;
        out[name] = tar.substr(pos + 512, size);
        pos += 512 + (size + 511) / 512 * 512;
    }
    return out;
}

Manifest verifiedCatalog(const Workspace& w) {
    orvelplan::CatalogCheck check;
    check.now = std::time(nullptr);
    auto m = orvelplan::verifyCatalog(text(w.origin / ".release.json"), w.publicKey(), check);
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : Manifest{};
}

TEST(Publish, MakesAnOriginTheEngineBelieves) {
    Workspace w;
    const Files game = sampleGame();
    w.putGame(game);
    auto args = w.publishArgs(7);
    args.insert(args.end(), {"--release", "spring.1", "--min-launcher", "21", "--valid-days", "3"});
    ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sequence=7"), std::string::npos) << r.out;

    const std::string envelope = text(w.origin / ".release.json");
    Manifest m = verifiedCatalog(w);
    EXPECT_EQ(m.schema, 1);
    EXPECT_EQ(m.channel, "orvel");
    EXPECT_EQ(m.sequence, 7);
    EXPECT_EQ(m.release, "spring.1");
    EXPECT_EQ(m.min_launcher, 21);
    EXPECT_EQ(m.expires_at - m.issued_at, 3 * 86400);
    EXPECT_LE(std::abs(m.issued_at - std::time(nullptr)), 60);

    // Every file, sorted by path, with its URL, size and digest; each object present with its bytes.
    std::map<std::string, std::string> want(game.begin(), game.end());
    ASSERT_EQ(m.files.size(), want.size());
    std::string previous;
    for (const auto& f : m.files) {
        SCOPED_TRACE(f.path);
        EXPECT_LT(previous, f.path);
        previous = f.path;
        ASSERT_TRUE(want.contains(f.path));
        const std::string& content = want[f.path];
        EXPECT_EQ(f.size, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(f.sha256, orvelplan::sha256Hex(content));
        EXPECT_EQ(f.url, "https://127.0.0.1:8443/files/" + f.sha256);
        EXPECT_EQ(text(w.origin / "files" / f.sha256), content);
    }

    // The release head names this catalog envelope exactly.
    auto headPayload =
        orvelplan::verifiedPayload(text(w.origin / ".release.head.json"), w.publicKey(), orvelplan::kReleaseHeadTag,
                                   orvelplan::kReleaseHeadMax, orvelplan::kReleaseHeadMax);
    ASSERT_TRUE(headPayload) << headPayload.error().text();
    orvelplan::releaseHead head;
    ASSERT_FALSE(orvelplan::decode(*headPayload, head));
    auto payload = orvelplan::verifiedPayload(envelope, w.publicKey(), orvelplan::kCatalogTag,
                                              orvelplan::kCatalogEnvelopeMax, orvelplan::kCatalogPayloadMax);
    ASSERT_TRUE(payload);
    EXPECT_EQ(head.schema, 1);
    EXPECT_EQ(head.channel, "orvel");
    EXPECT_EQ(head.anchor.sequence, 7);
    EXPECT_EQ(head.anchor.digest, orvelplan::sha256Hex(*payload));
    EXPECT_EQ(head.envelope_sha256, orvelplan::sha256Hex(envelope));
    EXPECT_EQ(head.envelope_size, static_cast<std::int64_t>(envelope.size()));
    EXPECT_EQ(head.expires_at, m.expires_at);

    // The pack index: same anchor, packs present with their digest and size,
    // every distinct object in exactly one pack.
    auto indexPayload =
        orvelplan::verifiedPayload(text(w.origin / ".packs.json"), w.publicKey(), orvelplan::kPackIndexTag,
                                   orvelplan::kPackIndexMax, orvelplan::kPackIndexMax);
    ASSERT_TRUE(indexPayload) << indexPayload.error().text();
    orvelplan::packIndex index;
    ASSERT_FALSE(orvelplan::decode(*indexPayload, index));
    EXPECT_EQ(index.schema, 1);
    EXPECT_EQ(index.channel, "orvel");
    EXPECT_EQ(index.anchor, head.anchor);
    EXPECT_EQ(index.expires_at, m.expires_at);
    ASSERT_EQ(index.packs.size(), 1u) << "a small release fits one pack of the default size";
    std::map<std::string, int> packed;
    for (const auto& p : index.packs) {
        const fs::path file = w.origin / "packs" / (p.sha256 + ".tar.gz");
        EXPECT_EQ(p.url, "https://127.0.0.1:8443/packs/" + p.sha256 + ".tar.gz");
        EXPECT_EQ(orvelplan::sha256Hex(text(file)), p.sha256);
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), p.size);
        for (const auto& [name, content] : packEntries(file)) {
            ++packed[name];
            EXPECT_EQ(orvelplan::sha256Hex(content), name);
        }
    }
    std::set<std::string> distinct;
    for (const auto& f : m.files) distinct.insert(f.sha256);
    EXPECT_EQ(packed.size(), distinct.size());
    for (const auto& [name, count] : packed) EXPECT_EQ(count, 1) << name;

    // Nothing temporary is left behind.
    for (const auto& e : fs::recursive_directory_iterator(w.origin)) {
        EXPECT_EQ(u8(e.path().filename()).find(".tmp"), std::string::npos) << e.path();
    }
}

TEST(Publish, SplitsPacksBySizeAndGivesLargeObjectsTheirOwn) {
    Workspace w;
    w.putGame({{"data/a.dat", std::string(300, 'a')},
               {"data/b.dat", std::string(300, 'b')},
               {"data/c.dat", std::string(300, 'c')},
               {"data/huge.dat", std::string(5000, 'h')},
               {"vuro.exe", "x"}});
    auto args = w.publishArgs(1);
    args.insert(args.end(), {"--pack-size", "700"});
    ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto payload = orvelplan::verifiedPayload(text(w.origin / ".packs.json"), w.publicKey(), orvelplan::kPackIndexTag,
                                              orvelplan::kPackIndexMax, orvelplan::kPackIndexMax);
    ASSERT_TRUE(payload);
    orvelplan::packIndex index;
    ASSERT_FALSE(orvelplan::decode(*payload, index));
    // Catalog order: a+b (600), c (+300 would pass 700), huge alone, vuro.exe.
    std::vector<std::size_t> counts;
    for (const auto& p : index.packs) counts.push_back(packEntries(w.origin / "packs" / (p.sha256 + ".tar.gz")).size());
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 1, 1, 1}));
}

TEST(Publish, RefusesUnsafePathsNamingEach) {
    Workspace w;
    w.putGame(sampleGame());
    w.root.put("game/notes.txt", "x");
    w.root.put("game/secret/keys.bin", "x");
    ToolRun r = run(w.publishArgs(1));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("notes.txt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("secret/keys.bin"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("data/maps/a.dat"), std::string::npos) << "only refused paths are named";
    EXPECT_FALSE(fs::exists(w.origin / ".release.json"));
}

#ifndef _WIN32
TEST(Publish, RefusesLinks) {
    Workspace w;
    w.putGame(sampleGame());
    fs::create_symlink(w.game / "data/maps/b.dat", w.game / "data/link.dat");
    ToolRun r = run(w.publishArgs(1));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("data/link.dat (link)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(w.origin / ".release.json"));
}
#endif

TEST(Publish, AHeadThatCannotBeWrittenLeavesNoTemporaryFile) {
    Workspace w;
    w.putGame(sampleGame());
    fs::create_directories(w.origin / ".release.head.json" / "x");  // in the way: the rename fails
    ToolRun r = run(w.publishArgs(3));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(fs::is_directory(w.origin / ".release.head.json" / "x"));
    // Everything before the head is in place; the head's temporary file is gone.
    EXPECT_EQ(verifiedCatalog(w).sequence, 3);
    for (const auto& e : fs::recursive_directory_iterator(w.origin)) {
        EXPECT_EQ(u8(e.path().filename()).find(".tmp"), std::string::npos) << e.path();
    }
}

TEST(Publish, SequenceMustRiseAboveThePublishedOne) {
    Workspace w;
    w.putGame(sampleGame());
    ASSERT_EQ(run(w.publishArgs(5)).status, 0);
    const std::string catalog = text(w.origin / ".release.json");
    const std::string head = text(w.origin / ".release.head.json");
    for (int seq : {5, 4, 1}) {
        ToolRun r = run(w.publishArgs(seq));
        EXPECT_EQ(r.status, 1) << seq;
        EXPECT_NE(r.err.find("not above 5"), std::string::npos) << r.err;
    }
    EXPECT_EQ(text(w.origin / ".release.json"), catalog);
    EXPECT_EQ(text(w.origin / ".release.head.json"), head);
    w.root.put("game/data/new.dat", "new");
    ToolRun r = run(w.publishArgs(6));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(verifiedCatalog(w).sequence, 6);
    EXPECT_NE(r.out.find("new_objects=1"), std::string::npos) << "only the new content is written: " << r.out;
}

TEST(Publish, RefusesAnOriginSignedByAnotherKey) {
    Workspace w;
    w.putGame(sampleGame());
    ASSERT_EQ(run(w.publishArgs(1)).status, 0);
    const fs::path other = w.root.path() / "other.pem";
    ASSERT_TRUE(generateKeyFile(other));
    auto args = w.publishArgs(2);
    args[2] = u8(other);
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a catalog signed by this key"), std::string::npos) << r.err;
}

TEST(Publish, BadUsage) {
    Workspace w;
    w.putGame(sampleGame());
    struct Case {
        std::vector<std::string> extra;
        std::string why;
    } cases[] = {
        {{"--valid-days", "0"}, "--valid-days"},      {{"--valid-days", "31"}, "--valid-days"},
        {{"--min-launcher", "-1"}, "--min-launcher"}, {{"--pack-size", "0"}, "--pack-size"},
        {{"--bogus", "1"}, "unknown option"},
    };
    for (const auto& c : cases) {
        auto args = w.publishArgs(1);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: orvel publish"), std::string::npos) << r.err;
    }
    // Each required option missing in turn.
    for (const char* name : {"--key", "--game", "--out", "--base-url", "--sequence"}) {
        auto args = w.publishArgs(1);
        auto it = std::find(args.begin(), args.end(), name);
        args.erase(it, it + 2);
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_NE(r.err.find(std::string(name) + " is required"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(w.origin / ".release.json"));
}

// The validity period: the default, the engine's longest, the shortest. Zero
// and 31 are bad usage (Publish.BadUsage).
TEST(Publish, ValidDays) {
    struct Case {
        std::vector<std::string> extra;
        std::int64_t days;
    } cases[] = {{{}, 30}, {{"--valid-days", "30"}, 30}, {{"--valid-days", "1"}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        Workspace w;
        w.putGame(sampleGame());
        auto args = w.publishArgs(1);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Manifest m = verifiedCatalog(w);
        EXPECT_EQ(m.expires_at - m.issued_at, c.days * 86400);
        EXPECT_NE(r.out.find("expires_at=" + std::to_string(m.expires_at) + "\n"), std::string::npos) << r.out;
        auto head =
            orvelplan::verifiedPayload(text(w.origin / ".release.head.json"), w.publicKey(), orvelplan::kReleaseHeadTag,
                                       orvelplan::kReleaseHeadMax, orvelplan::kReleaseHeadMax);
        ASSERT_TRUE(head);
        orvelplan::releaseHead h;
        ASSERT_FALSE(orvelplan::decode(*head, h));
        EXPECT_EQ(h.expires_at, m.expires_at);
    }
}

TEST(Publish, RefusesBadValues) {
    Workspace w;
    w.putGame(sampleGame());
    struct Case {
        std::string baseURL;
        std::vector<std::string> extra;
        std::string why;
    } cases[] = {
        {"http://127.0.0.1:8443", {}, "--base-url"},
        {"https://127.0.0.1:9000", {}, "--base-url"},
        {"https://127.0.0.1:8443/game", {}, "--base-url"},
        {"https://127.0.0.1:8443", {"--release", "bad name"}, "release name"},
    };
    for (const auto& c : cases) {
        auto args = w.publishArgs(1, c.baseURL);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 1) << c.why;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(w.origin / ".release.json"));
    // A trailing slash is the same origin.
    ToolRun ok = run(w.publishArgs(1, "https://127.0.0.1:8443/"));
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(verifiedCatalog(w).files[0].url.rfind("https://127.0.0.1:8443/files/", 0), 0u);
}

TEST(Publish, EmptyGameFolderIsRefused) {
    Workspace w;
    ToolRun r = run(w.publishArgs(1));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds no files"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvel::tooltest
