// The chunk indexes and the patch map of orvel publish and orvel refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>

#include "base/encoding.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/delta/patch_map.h"
#include "tests/orvel/orvel_fixture.h"
#include "tools/orvel/engine_commands.h"
#include "tools/orvel/publisher.h"

namespace orvel::tooltest {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kThreshold = 100000;

std::string randomText(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() >> 56);
    return s;
}

// The sample game with two large files of one content and one of another.
Files largeGame() {
    Files files = sampleGame();
    files.push_back({"data/big.pak", randomText(400000, 1)});
    files.push_back({"data/big-copy.pak", randomText(400000, 1)});
    files.push_back({"data/other.pak", randomText(kThreshold, 2)});
    files.push_back({"data/below.pak", randomText(kThreshold - 1, 3)});
    return files;
}

struct Published {
    orvelplan::Manifest catalog;
    orvelplan::Anchor anchor;
    std::optional<orvelplan::patchMap> patches;
};

// The catalog and the patch map as the engine checks them now.
Published published(const Workspace& w, const fs::path& origin) {
    Published p;
    orvelplan::Digest digest{};
    orvelplan::CatalogCheck check;
    check.now = std::time(nullptr);
    check.payloadDigest = &digest;
    auto m = orvelplan::verifyCatalog(text(origin / ".release.json"), w.publicKey(), check);
    EXPECT_TRUE(m) << m.error().text();
    if (!m) return p;
    p.catalog = *m;
    p.anchor = {m->sequence, base::hexEncode(digest)};
    if (!fs::exists(origin / ".patches.json")) return p;
    ::testsupport::TempDir dir("orvel-patches");
    EngineOptions o;
    o.dir = dir.path();
    o.publicKeyHex = w.publicHex;
    o.origins = {"https://127.0.0.1:8443"};
    auto in = openEngine(o);
    EXPECT_TRUE(in) << in.error().text();
    if (!in) return p;
    auto map = orvelplan::verifyPatchMap(*in, text(origin / ".patches.json"), p.anchor);
    EXPECT_TRUE(map) << map.error().text();
    if (map) p.patches = *map;
    return p;
}

const orvelplan::File& fileOf(const orvelplan::Manifest& m, std::string_view path) {
    for (const auto& f : m.files) {
        if (f.path == path) return f;
    }
    ADD_FAILURE() << path;
    return m.files.front();
}

std::vector<std::string> publishArgs(const Workspace& w, int sequence, std::int64_t threshold) {
    auto args = w.publishArgs(sequence);
    args.insert(args.end(), {"--chunk-threshold", std::to_string(threshold)});
    return args;
}

TEST(Patches, PublishIndexesEveryLargeContentOnce) {
    Workspace w;
    w.putGame(largeGame());
    ToolRun r = run(publishArgs(w, 1, kThreshold));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("chunk_indexes=2 new_chunk_indexes=2 reused_chunk_indexes=0\n"), std::string::npos) << r.out;

    const Published p = published(w, w.origin);
    ASSERT_TRUE(p.patches);
    EXPECT_EQ(p.patches->expires_at, p.catalog.expires_at);
    ASSERT_EQ(p.patches->indexes.size(), 2u);
    for (const char* path : {"data/big.pak", "data/other.pak"}) {
        const orvelplan::File& f = fileOf(p.catalog, path);
        const orvelplan::patchEntry* e = p.patches->find(f.sha256);
        ASSERT_NE(e, nullptr) << path;
        EXPECT_EQ(e->url, "https://127.0.0.1:8443/chunks/" + e->sha256);
        auto idx = orvelplan::checkedChunkIndex(text(w.origin / "chunks" / e->sha256), *e, f);
        ASSERT_TRUE(idx) << path << ": " << idx.error().text();
        EXPECT_EQ(idx->params, orvelplan::kChunkParams);
    }
    EXPECT_EQ(p.patches->find(fileOf(p.catalog, "data/below.pak").sha256), nullptr);
    EXPECT_EQ(std::distance(fs::directory_iterator(w.origin / "chunks"), fs::directory_iterator()), 2);
}

// A launcher that never asks for the patch map sees the same origin as
// before: every other file is byte for byte what a publication without chunk
// indexes writes.
TEST(Patches, EverythingElseIsWhatAPublicationWithoutThemWrites) {
    Workspace w;
    w.putGame(largeGame());
    const auto options = [&](const fs::path& origin, std::int64_t threshold) {
        PublishOptions o;
        o.keyFile = w.key;
        o.game = w.game;
        o.origin = origin;
        o.baseURL = "https://127.0.0.1:8443";
        o.sequence = 3;
        o.chunkThreshold = threshold;
        o.now = 1790000000;
        return o;
    };
    const fs::path plain = w.root.path() / "plain", chunked = w.root.path() / "chunked";
    auto a = publishRelease(options(plain, 0));
    ASSERT_TRUE(a) << a.error().text();
    auto b = publishRelease(options(chunked, kThreshold));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(a->chunks.indexes, 0);
    EXPECT_EQ(b->chunks.indexes, 2);

    const auto files = [](const fs::path& folder) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (e.is_regular_file()) out[fs::relative(e.path(), folder).generic_string()] = text(e.path());
        }
        return out;
    };
    auto withPatches = files(chunked);
    const auto without = files(plain);
    EXPECT_FALSE(without.contains(".patches.json"));
    ASSERT_EQ(withPatches.erase(".patches.json"), 1u);
    std::erase_if(withPatches, [](const auto& e) { return e.first.starts_with("chunks/"); });
    EXPECT_EQ(withPatches, without);
}

TEST(Patches, ALaterPublicationReusesTheIndexesOfUnchangedFiles) {
    Workspace w;
    Files game = largeGame();
    w.putGame(game);
    ASSERT_EQ(run(publishArgs(w, 1, kThreshold)).status, 0);
    const Published first = published(w, w.origin);
    ASSERT_TRUE(first.patches);

    // Only a small file changes: both indexes come from the previous map.
    w.root.put("game/data/maps/b.dat", "b v2");
    ToolRun r = run(publishArgs(w, 2, kThreshold));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("chunk_indexes=2 new_chunk_indexes=0 reused_chunk_indexes=2\n"), std::string::npos) << r.out;
    const Published second = published(w, w.origin);
    ASSERT_TRUE(second.patches);
    EXPECT_EQ(second.patches->anchor, second.anchor);
    EXPECT_EQ(second.patches->indexes, first.patches->indexes);

    // A damaged object is not reused: the file is chunked again and the
    // object written whole.
    const std::string sha = first.patches->indexes[0].sha256;
    const std::string good = text(w.origin / "chunks" / sha);
    w.root.put("origin/chunks/" + sha, good.substr(0, good.size() - 1) + "x");
    r = run(publishArgs(w, 3, kThreshold));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("chunk_indexes=2 new_chunk_indexes=1 reused_chunk_indexes=1\n"), std::string::npos) << r.out;
    EXPECT_EQ(text(w.origin / "chunks" / sha), good);

    // A 4 KiB edit of a large file: a new index, most of whose chunks the old
    // file already has; the old object stays for launchers still on it.
    std::string big = randomText(400000, 1);
    big.replace(200000, 4096, randomText(4096, 9));
    w.root.put("game/data/big.pak", big);
    r = run(publishArgs(w, 4, kThreshold));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("chunk_indexes=3 new_chunk_indexes=1 reused_chunk_indexes=2\n"), std::string::npos) << r.out;
    const Published fourth = published(w, w.origin);
    ASSERT_TRUE(fourth.patches);
    const orvelplan::File& edited = fileOf(fourth.catalog, "data/big.pak");
    const orvelplan::patchEntry* e = fourth.patches->find(edited.sha256);
    ASSERT_NE(e, nullptr);
    auto next = orvelplan::checkedChunkIndex(text(w.origin / "chunks" / e->sha256), *e, edited);
    const orvelplan::File& before = fileOf(first.catalog, "data/big.pak");
    const orvelplan::patchEntry* old = first.patches->find(before.sha256);
    ASSERT_NE(old, nullptr);
    auto prev = orvelplan::checkedChunkIndex(text(w.origin / "chunks" / old->sha256), *old, before);
    ASSERT_TRUE(next && prev);
    std::int64_t fresh = 0;
    for (const auto& c : next->chunks) {
        if (std::find(prev->chunks.begin(), prev->chunks.end(), c) == prev->chunks.end()) fresh += c.length;
    }
    EXPECT_GT(fresh, 0);
    EXPECT_LE(fresh, 2 * static_cast<std::int64_t>(orvelplan::kChunkParams.max));
    EXPECT_LT(fresh, edited.size / 2);
}

TEST(Patches, RefreshSignsTheMapForTheNextSequence) {
    Workspace w;
    w.putGame(largeGame());
    ASSERT_EQ(run(publishArgs(w, 6, kThreshold)).status, 0);
    const Published before = published(w, w.origin);
    ASSERT_TRUE(before.patches);
    const std::string chunkFile = before.patches->indexes[0].sha256;
    const std::string chunkBytes = text(w.origin / "chunks" / chunkFile);

    ToolRun r = run(w.refreshArgs());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("chunk_indexes=2\n"), std::string::npos) << r.out;
    const Published after = published(w, w.origin);
    ASSERT_TRUE(after.patches);
    EXPECT_EQ(after.anchor.sequence, 7);
    EXPECT_EQ(after.patches->anchor, after.anchor);
    EXPECT_EQ(after.patches->expires_at, after.catalog.expires_at);
    EXPECT_EQ(after.patches->indexes, before.patches->indexes);
    EXPECT_EQ(text(w.origin / "chunks" / chunkFile), chunkBytes);
}

TEST(Patches, RefreshRefusesAMapItCannotVouchFor) {
    Workspace w;
    w.putGame(largeGame());
    ASSERT_EQ(run(publishArgs(w, 1, kThreshold)).status, 0);
    const std::string firstMap = text(w.origin / ".patches.json");
    ASSERT_EQ(run(publishArgs(w, 2, kThreshold)).status, 0);
    const std::string catalog = text(w.origin / ".release.json");

    // A map made for the previous catalog (a publication that stopped halfway).
    w.root.put("origin/.patches.json", firstMap);
    ToolRun r = run(w.refreshArgs());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("publish again"), std::string::npos) << r.err;
    EXPECT_EQ(text(w.origin / ".release.json"), catalog);

    // A map signed by another key.
    auto other = orvelplan::SigningKey::generate();
    ASSERT_TRUE(other);
    auto env = orvelplan::makeEnvelope(orvelplan::kPatchMapTag, "{}", *other);
    ASSERT_TRUE(env);
    w.root.put("origin/.patches.json", *env);
    r = run(w.refreshArgs());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("not a patch map signed by this key"), std::string::npos) << r.err;
    EXPECT_EQ(text(w.origin / ".release.json"), catalog);
}

TEST(Patches, APublicationWithoutLargeFilesRemovesTheOldMap) {
    Workspace w;
    w.putGame(largeGame());
    ASSERT_EQ(run(publishArgs(w, 1, kThreshold)).status, 0);
    ASSERT_TRUE(fs::exists(w.origin / ".patches.json"));
    ToolRun r = run(publishArgs(w, 2, 0));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("chunk_indexes=0 "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(w.origin / ".patches.json"));
    r = run(w.refreshArgs());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("chunk_indexes=0\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(w.origin / ".patches.json"));
}

}  // namespace
}  // namespace orvel::tooltest
