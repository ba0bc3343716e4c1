#include "orvelplan/delta/patch_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>
#include <string>

#include "base/encoding.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/game_fixture.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using base::errUpdateRejected;

std::string randomText(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() >> 56);
    return s;
}

std::string indexURL(const std::string& sha) {
    return "https://cdn.example/chunks/" + sha;
}

patchEntry entryFor(std::int64_t n) {
    const std::string sha = sha256Hex(std::to_string(n));
    return {sha256Hex("file " + std::to_string(n)), indexURL(sha), 1000 + n, sha};
}

const Anchor kAnchor{40, std::string(64, 'd')};

patchMap sampleMap() {
    patchMap m;
    m.schema = 1;
    m.channel = "orvel";
    m.anchor = kAnchor;
    m.expires_at = kNow + 86400;
    m.indexes = {entryFor(1), entryFor(2)};
    return m;
}

TEST(PatchMap, VerifyRefusesWhatBreaksARule) {
    GameFolder g("patch-map");
    struct Case {
        const char* name;
        std::function<void(patchMap&)> bend;
        bool ok;
        std::string_view tag = kPatchMapTag;
    } cases[] = {
        {"valid", [](patchMap&) {}, true},
        {"older release", [](patchMap& m) { m.anchor.sequence = 39; }, false},
        {"newer release", [](patchMap& m) { m.anchor.sequence = 41; }, false},
        {"same sequence, other catalog", [](patchMap& m) { m.anchor.digest = std::string(64, 'e'); }, false},
        {"invalid anchor", [](patchMap& m) { m.anchor.digest = "x"; }, false},
        {"schema", [](patchMap& m) { m.schema = 2; }, false},
        {"channel", [](patchMap& m) { m.channel = "Orvel"; }, false},
        {"expired", [](patchMap& m) { m.expires_at = kNow; }, false},
        {"expiry too large", [](patchMap& m) { m.expires_at = kMaxSequence + 1; }, false},
        {"no entries", [](patchMap& m) { m.indexes.clear(); }, false},
        {"same file twice", [](patchMap& m) { m.indexes[1].file = m.indexes[0].file; }, false},
        {"file digest in upper case",
         [](patchMap& m) {
             for (char& c : m.indexes[0].file) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         false},
        {"index digest short", [](patchMap& m) { m.indexes[0].sha256.pop_back(); }, false},
        {"smallest index", [](patchMap& m) { m.indexes[0].size = kChunkIndexHeader + kChunkIndexEntry; }, true},
        {"smaller than any index", [](patchMap& m) { m.indexes[0].size = kChunkIndexHeader + kChunkIndexEntry - 1; },
         false},
        {"largest index", [](patchMap& m) { m.indexes[0].size = kChunkIndexMax; }, true},
        {"larger than any index", [](patchMap& m) { m.indexes[0].size = kChunkIndexMax + 1; }, false},
        {"other path", [](patchMap& m) { m.indexes[0].url = "https://cdn.example/files/" + m.indexes[0].sha256; },
         false},
        {"path of another index", [](patchMap& m) { std::swap(m.indexes[0].url, m.indexes[1].url); }, false},
        {"empty query", [](patchMap& m) { m.indexes[0].url += "?"; }, false},
        {"query", [](patchMap& m) { m.indexes[0].url += "?v=1"; }, false},
        {"fragment", [](patchMap& m) { m.indexes[0].url += "#x"; }, false},
        {"origin not allowed",
         [](patchMap& m) { m.indexes[0].url = "https://otro.example/chunks/" + m.indexes[0].sha256; }, false},
        {"plain http", [](patchMap& m) { m.indexes[0].url = "http://cdn.example/chunks/" + m.indexes[0].sha256; },
         false},
        {"signed as a pack index", [](patchMap&) {}, false, kPackIndexTag},
        {"signed as a catalog", [](patchMap&) {}, false, kCatalogTag},
        {"most entries",
         [](patchMap& m) {
             m.indexes.clear();
             for (std::size_t k = 0; k < kPatchEntriesMax; ++k)
                 m.indexes.push_back(entryFor(static_cast<std::int64_t>(k)));
         },
         true},
        {"too many entries",
         [](patchMap& m) {
             m.indexes.clear();
             for (std::size_t k = 0; k <= kPatchEntriesMax; ++k)
                 m.indexes.push_back(entryFor(static_cast<std::int64_t>(k)));
         },
         false},
    };
    for (const Case& c : cases) {
        patchMap m = sampleMap();
        c.bend(m);
        auto env = makeEnvelope(c.tag, *json(m), testKey());
        ASSERT_TRUE(env);
        auto got = verifyPatchMap(g.in, *env, kAnchor);
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (got) {
            EXPECT_TRUE(*got == m) << c.name;
        } else {
            EXPECT_TRUE(got.error().is(errUpdateRejected)) << c.name << ": " << got.error().text();
        }
    }
    // A member the map does not have; a map too large to be one.
    EXPECT_FALSE(verifyPatchMap(g.in, signPayload(R"({"schema":1,"extra":1})", kPatchMapTag), kAnchor));
    EXPECT_FALSE(verifyPatchMap(g.in, std::string(kPatchMapMax + 1, ' '), kAnchor));
}

TEST(PatchMap, FindsTheEntryOfAFile) {
    const patchMap m = sampleMap();
    ASSERT_NE(m.find(m.indexes[1].file), nullptr);
    EXPECT_EQ(m.find(m.indexes[1].file)->sha256, m.indexes[1].sha256);
    EXPECT_EQ(m.find(std::string(64, '0')), nullptr);
}

TEST(PatchMap, Endpoint) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"https://cdn.example/.release.json", "https://cdn.example/.patches.json"},
        {"https://cdn.example:8443/.release.json", "https://cdn.example:8443/.patches.json"},
        {"https://cdn.example/.release.json?v=2", "https://cdn.example/.patches.json?v=2"},
        {"https://cdn.example/.release.json?", ""},
        {"https://cdn.example/r/.release.json", ""},
        {"no es una url", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(patchesEndpoint(c.url), c.want) << c.url;
}

TEST(PatchMap, AnIndexIsBoundedByItsFile) {
    EXPECT_EQ(largestChunkIndex(1), 100);
    EXPECT_EQ(largestChunkIndex(kChunkFloor), 100);
    EXPECT_EQ(largestChunkIndex(kChunkFloor + 1), 136);
    EXPECT_EQ(largestChunkIndex(kMaxFileSize), kChunkIndexMax);
    EXPECT_LT(largestChunkIndex(kMaxFileSize), kMaxFileSize / 100);
}

TEST(PatchMap, CheckedChunkIndexBelongsToItsFile) {
    const std::string content = randomText(300000, 9);
    const chunkParams p{kChunkFloor, 4 * kChunkFloor, 16 * kChunkFloor};
    chunkIndex idx;
    idx.params = p;
    idx.size = static_cast<std::int64_t>(content.size());
    idx.file = sha256(content);
    for (std::size_t pos = 0; pos < content.size();) {
        const std::size_t n =
            chunkLength(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()) + pos,
                                                      content.size() - pos),
                        p);
        idx.chunks.push_back({static_cast<std::uint32_t>(n), sha256(content.substr(pos, n))});
        pos += n;
    }
    const std::string bytes = encodeChunkIndex(idx);
    const File f{"data/big.pak", "https://cdn.example/files/x", idx.size, sha256Hex(content)};
    const patchEntry entry{f.sha256, indexURL(sha256Hex(bytes)), static_cast<std::int64_t>(bytes.size()),
                           sha256Hex(bytes)};
    ASSERT_TRUE(checkedChunkIndex(bytes, entry, f));
    EXPECT_TRUE(*checkedChunkIndex(bytes, entry, f) == idx);

    struct Case {
        const char* name;
        std::function<void(std::string&, patchEntry&, File&)> bend;
    } cases[] = {
        {"bytes changed", [](std::string& b, patchEntry&, File&) { b[b.size() - 1] ^= 1; }},
        {"size differs", [](std::string&, patchEntry& e, File&) { e.size += 1; }},
        {"entry of another file", [](std::string&, patchEntry& e, File&) { e.file = std::string(64, 'a'); }},
        {"file of another size", [](std::string&, patchEntry&, File& g) { g.size += 1; }},
        {"an entry larger than any index of the file",
         [](std::string&, patchEntry& e, File& g) { e.size = largestChunkIndex(g.size) + 1; }},
        {"empty file", [](std::string&, patchEntry&, File& g) { g.size = 0; }},
        {"file of another content",
         [](std::string&, patchEntry& e, File& g) {
             g.sha256 = std::string(64, 'b');
             e.file = g.sha256;
         }},
    };
    for (const Case& c : cases) {
        std::string b = bytes;
        patchEntry e = entry;
        File g = f;
        c.bend(b, e, g);
        auto got = checkedChunkIndex(b, e, g);
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().is(errUpdateRejected)) << c.name;
    }
}

}  // namespace
}  // namespace orvelplan
