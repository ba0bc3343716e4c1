#include "orvelplan/catalog/update.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/shared_errors.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;

base::Result<Manifest> check(const std::string& env, CatalogCheck c = {.now = kNow}) {
    PublicKey pub = testPublic();
    return verifyCatalog(env, pub, c);
}

TEST(Envelope, ValidCatalogAndDigest) {
    Manifest m = sampleManifest();
    std::string payload = *json(m);
    Digest digest{};
    PublicKey pub = testPublic();
    auto got = verifyCatalog(signPayload(payload), pub, {.now = kNow, .payloadDigest = &digest});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->files, m.files);
    EXPECT_EQ(got->sequence, 40);
    EXPECT_EQ(digest, sha256(payload));
}

TEST(Envelope, Refusals) {
    const std::string payload = *json(sampleManifest());
    PublicKey pub = testPublic();
    auto sig = [&](std::string_view message) { return base::base64Encode(*testKey().sign(bytesOf(message))); };
    auto env = [&](std::string keyID, std::string payloadB64, std::string sigB64) {
        return "{\"key_id\":\"" + keyID + "\",\"payload_b64\":\"" + payloadB64 + "\",\"signature_b64\":\"" + sigB64 +
               "\"}";
    };
    const std::string id = keyID(pub);
    const std::string p64 = base::base64Encode(payload);
    const std::string good = sig(std::string(kCatalogTag) + payload);
    std::string upperID = id;
    for (char& c : upperID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "QQ==" decodes to "A"; "QR==" has non-zero unused bits
    const std::string oddPayload = "A";
    struct Case {
        const char* name;
        std::string envelope;
        bool ok;
    };
    const Case cases[] = {
        {"valid", env(id, p64, good), true},
        {"line breaks inside base64", env(id, p64.substr(0, 10) + "\\r\\n" + p64.substr(10), good), true},
        {"key id upper case", env(upperID, p64, good), false},
        {"key id of another key", env(keyID(SigningKey::generate()->publicKey()), p64, good), false},
        {"key id too long", env(id + "0", p64, good), false},
        {"payload alone signed", env(id, p64, sig(payload)), false},
        {"tag without its NUL", env(id, p64, sig(std::string(kCatalogTag.substr(0, 14)) + payload)), false},
        {"release head tag", env(id, p64, sig(std::string(kReleaseHeadTag) + payload)), false},
        {"signature of 63 bytes", env(id, p64, base::base64Encode(*base::hexDecode(std::string(126, 'a')))), false},
        {"unpadded payload", env(id, p64.substr(0, p64.size() - 1), good), false},
        {"unknown member", "{\"key_id\":\"" + id + "\",\"payload_b64\":\"" + p64 + "\",\"signature_b64\":\"" + good +
                               "\",\"note\":\"x\"}", false},
        {"repeated member", "{\"key_id\":\"" + id + "\",\"key_id\":\"" + id + "\",\"payload_b64\":\"" + p64 +
                                "\",\"signature_b64\":\"" + good + "\"}", false},
        {"not json", "key_id=" + id, false},
    };
    for (const auto& c : cases) {
        auto got = verifyCatalog(c.envelope, pub, {.now = kNow});
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (!got) {
            EXPECT_TRUE(got.error().sameAs(base::errUpdateRejected)) << c.name;
        }
    }
    // non-zero padding bits in a payload that otherwise verifies
    std::string padded = env(id, "QR==", sig(std::string(kCatalogTag) + oddPayload));
    EXPECT_FALSE(verifiedPayload(padded, pub, kCatalogTag, 1000, 1000));
    EXPECT_TRUE(verifiedPayload(env(id, "QQ==", sig(std::string(kCatalogTag) + oddPayload)), pub, kCatalogTag, 1000, 1000));
}

TEST(Envelope, Limits) {
    PublicKey pub = testPublic();
    std::string payload(100, 'x');
    std::string env = signPayload(payload, kPackIndexTag);
    EXPECT_TRUE(verifiedPayload(env, pub, kPackIndexTag, env.size(), 100));
    EXPECT_FALSE(verifiedPayload(env, pub, kPackIndexTag, env.size() - 1, 100));
    EXPECT_FALSE(verifiedPayload(env, pub, kPackIndexTag, env.size(), 99));
    EXPECT_FALSE(verifiedPayload(env, std::span<const std::uint8_t>(pub.data(), 31), kPackIndexTag, env.size(), 100));
}

TEST(Catalog, Rules) {
    struct Case {
        const char* name;
        std::function<void(Manifest&)> bend;
        bool ok;
        CatalogCheck check = {.now = kNow};
    };
    auto file = [](Manifest& m, std::size_t i) -> File& { return m.files[i]; };
    const std::vector<Case> cases = {
        {"sample", [](Manifest&) {}, true},
        {"channel case", [](Manifest& m) { m.channel = "Orvel"; }, false},
        {"schema 2", [](Manifest& m) { m.schema = 2; }, false},
        {"sequence 0", [](Manifest& m) { m.sequence = 0; }, false},
        {"sequence below lowest", [](Manifest& m) { m.sequence = 39; }, false, {.now = kNow, .lowestSequence = 40}},
        {"sequence at lowest", [](Manifest& m) { m.sequence = 40; }, true, {.now = kNow, .lowestSequence = 40}},
        {"sequence 2^53-1", [](Manifest& m) { m.sequence = kMaxSequence; }, true},
        {"sequence 2^53", [](Manifest& m) { m.sequence = kMaxSequence + 1; }, false},
        {"release 64 chars", [](Manifest& m) { m.release = std::string(64, 'r'); }, true},
        {"release 65 chars", [](Manifest& m) { m.release = std::string(65, 'r'); }, false},
        {"release empty", [](Manifest& m) { m.release = ""; }, false},
        {"release with space", [](Manifest& m) { m.release = "r 40"; }, false},
        {"min launcher -1", [](Manifest& m) { m.min_launcher = -1; }, false},
        {"min launcher too big", [](Manifest& m) { m.min_launcher = 2147483648; }, false},
        {"issued before 1970", [](Manifest& m) { m.issued_at = -1; }, false},
        {"issued 299 s ahead", [](Manifest& m) { m.issued_at = kNow + 299; }, true},
        {"issued 301 s ahead", [](Manifest& m) { m.issued_at = kNow + 301; }, false},
        {"expires now", [](Manifest& m) { m.expires_at = kNow; }, false},
        {"expired, clock not checked", [](Manifest& m) { m.expires_at = kNow - 1; m.issued_at = kNow - 100; }, true,
         {.now = kNow, .checkValidity = false}},
        {"30 days", [](Manifest& m) { m.issued_at = kNow - 10; m.expires_at = m.issued_at + 2592000; }, true},
        {"30 days and 1 s", [](Manifest& m) { m.issued_at = kNow - 10; m.expires_at = m.issued_at + 2592001; }, false,
         {.now = kNow, .checkValidity = false}},
        {"issued after expiry", [](Manifest& m) { m.issued_at = m.expires_at; }, false,
         {.now = kNow, .checkValidity = false}},
        {"no files", [](Manifest& m) { m.files.clear(); }, false},
        {"same file in two cases", [&](Manifest& m) {
             file(m, 0).path = "quorin/A.dat";
             file(m, 1).path = "quorin/a.dat";
         }, false},
        {"file where a folder is needed", [&](Manifest& m) {
             file(m, 0).path = "quorin/x";
             file(m, 1).path = "quorin/x/y";
         }, false},
        {"folder check ignores case", [&](Manifest& m) {
             file(m, 0).path = "quorin/X";
             file(m, 1).path = "quorin/x/y";
         }, false},
        {"unsafe path", [&](Manifest& m) { file(m, 0).path = "quorin/../orvel.ini"; }, false},
        {"digest upper case", [&](Manifest& m) { file(m, 0).sha256 = std::string(64, 'A'); }, false},
        {"digest short", [&](Manifest& m) { file(m, 0).sha256 = std::string(63, 'a'); }, false},
        {"size 8 GiB", [&](Manifest& m) { file(m, 0).size = kMaxFileSize; }, true},
        {"size over 8 GiB", [&](Manifest& m) { file(m, 0).size = kMaxFileSize + 1; }, false},
        {"size negative", [&](Manifest& m) { file(m, 0).size = -1; }, false},
        {"url port 8080", [&](Manifest& m) { file(m, 0).url = "https://cdn.example:8080/a"; }, false},
        {"url bare query", [&](Manifest& m) { file(m, 0).url = "https://cdn.example/a?"; }, false},
        {"url fragment", [&](Manifest& m) { file(m, 0).url = "https://cdn.example/a#x"; }, false},
        {"url space", [&](Manifest& m) { file(m, 0).url = "https://cdn.example/a b"; }, false},
        {"url backslash", [&](Manifest& m) { file(m, 0).url = "https://cdn.example/a\\b"; }, false},
        {"url non-ascii", [&](Manifest& m) { file(m, 0).url = "https://cdn.example/\xC3\xB1"; }, false},
        {"url http", [&](Manifest& m) { file(m, 0).url = "http://cdn.example/a"; }, false},
        {"url user", [&](Manifest& m) { file(m, 0).url = "https://u@cdn.example/a"; }, false},
        {"url no host", [&](Manifest& m) { file(m, 0).url = "https:///a"; }, false},
    };
    for (const auto& c : cases) {
        Manifest m = sampleManifest();
        c.bend(m);
        auto got = check(signManifest(m), c.check);
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (!got) {
            EXPECT_TRUE(got.error().sameAs(base::errUpdateRejected)) << c.name;
        }
    }
}

TEST(Catalog, TotalSizeLimit) {
    Manifest m = sampleManifest();
    m.files.clear();
    for (int i = 0; i < 8; ++i) {
        m.files.push_back({"data/part" + std::to_string(i) + ".pak", "https://cdn.example/p", kMaxFileSize,
                           std::string(64, 'd')});
    }
    EXPECT_TRUE(check(signManifest(m)));  // exactly 64 GiB
    m.files.push_back({"data/one.dat", "https://cdn.example/o", 1, std::string(64, 'd')});
    EXPECT_FALSE(check(signManifest(m)));
}

TEST(Catalog, RetiredRootFiles) {
    const std::string retired = retiredRootFiles().front();
    Manifest m = sampleManifest();
    m.files[0].path = retired;
    m.sequence = retiredThroughSequence();
    EXPECT_FALSE(check(signManifest(m)));  // not asked for
    EXPECT_TRUE(check(signManifest(m), {.now = kNow, .acceptRetired = true}));
    m.sequence = retiredThroughSequence() + 1;
    EXPECT_FALSE(check(signManifest(m), {.now = kNow, .acceptRetired = true}));
}

TEST(Catalog, FileCountLimit) {
    Manifest m = sampleManifest();
    m.files.clear();
    for (std::size_t i = 0; i <= kMaxCatalogFiles; ++i) {
        m.files.push_back({"data/f" + std::to_string(i), "https://c.example/f", 1, std::string(64, 'e')});
    }
    EXPECT_FALSE(check(signManifest(m)));
    m.files.pop_back();
    EXPECT_TRUE(check(signManifest(m)));
}

}  // namespace
}  // namespace orvelplan
