#include "launcher/account/device_seal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"

namespace launcher {
namespace {
using orvelplan::bytesOf;
using orvelplan::Digest;
using orvelplan::sha256;
using orvelplan::sha256Hex;

constexpr std::string_view kURL = "https://cuentas.example:8443";
constexpr std::string_view kKey = "VR1_42_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::span<const std::uint8_t> bytes(std::string_view s) {
    return bytesOf(s);
}

// Stands in for DPAPI: a tag, four bytes naming the entropy, the data XORed.
// Unprotecting with other entropy fails, as DPAPI does.
struct FakeProtect {
    bool failing = false;
    std::vector<std::string> entropies;
    std::vector<bool> unprotects;

    static std::string seal(std::string_view plain, std::string_view entropy) {
        Digest d = sha256(entropy);
        std::string out = "FAKE" + std::string(reinterpret_cast<const char*>(d.data()), 4);
        for (char c : plain) out.push_back(static_cast<char>(c ^ 0x5A));
        return out;
    }

    ProtectFunc fn() {
        return [this](std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy,
                      bool unprotect) -> base::Result<base::SecretBytes> {
            std::string_view in(reinterpret_cast<const char*>(data.data()), data.size());
            std::string_view extra(reinterpret_cast<const char*>(entropy.data()), entropy.size());
            entropies.emplace_back(extra);
            unprotects.push_back(unprotect);
            if (failing) return base::fail(base::errInvalid);
            if (!unprotect) return base::SecretBytes::fromText(seal(in, extra));
            std::string head = seal("", extra);
            if (in.substr(0, head.size()) != head) return base::fail(base::errInvalid);
            std::string plain;
            for (char c : in.substr(head.size())) plain.push_back(static_cast<char>(c ^ 0x5A));
            return base::SecretBytes::fromText(plain);
        };
    }
};

std::string b64(std::string_view s) {
    return base::base64Encode(s);
}

std::string recordJSON(std::string_view scope, bool entropy, std::string_view cipher) {
    return std::string(R"({"version":2,"scope":")") + std::string(scope) + R"(","entropy":)" +
           (entropy ? "true" : "false") + R"(,"cipher":")" + b64(cipher) + "\"}";
}

std::string upper(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

void expectStorageError(const base::Error& err, const std::string& what) {
    EXPECT_TRUE(err.is(base::errCredentialUnreadable)) << what << ": " << err.text();
    EXPECT_EQ(err.text(), "no se pudo abrir la credencial DPAPI de este perfil; usa --forget-account y vuelve a entrar")
        << what;
}

TEST(DeviceSeal, ScopeIsTaggedDigestOfTheURL) {
    std::string scope = Scope(kURL);
    std::string tagged = std::string("orvel-device-1", 14) + '\0' + std::string(kURL);
    EXPECT_EQ(scope, sha256Hex(tagged));
    EXPECT_EQ(scope.size(), 64u);
    EXPECT_EQ(scope.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(Scope("https://cuentas.example:8443/"), scope);  // the URL exactly as written
    EXPECT_NE(sha256Hex(kURL), scope);
}

TEST(DeviceSeal, RoundTrips) {
    struct Case {
        std::string username;
        bool entropy;
    };
    const Case cases[] = {{"", true},         {"", false},       {"jugador", true},
                          {"jugador", false}, {"ñandú 7", true}, {std::string(64, 'u'), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("user=" + c.username + " entropy=" + (c.entropy ? "si" : "no"));
        FakeProtect fake;
        auto sealed = SealDevice(bytes(kKey), c.username, kURL, c.entropy, fake.fn());
        ASSERT_TRUE(sealed) << sealed.error().text();

        // The record and its plaintext, as another reader would see them.
        std::string scope = Scope(kURL);
        std::string entropy = c.entropy ? scope : "";
        std::string plain = c.username.empty() ? std::string(kKey)
                                               : std::string("QXD1", 4) + '\0' + c.username + '\0' + std::string(kKey);
        EXPECT_EQ(sealed->view(), recordJSON(scope, c.entropy, FakeProtect::seal(plain, entropy)));
        ASSERT_EQ(fake.entropies.size(), 1u);
        EXPECT_EQ(fake.entropies[0], entropy);
        EXPECT_FALSE(fake.unprotects[0]);

        auto opened = OpenDevice(sealed->span(), kURL, std::nullopt, fake.fn());
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->key.view(), kKey);
        EXPECT_EQ(opened->username, c.username);
        EXPECT_FALSE(opened->version1);
        EXPECT_EQ(fake.entropies.back(), entropy);
        EXPECT_TRUE(fake.unprotects.back());
    }
}

TEST(DeviceSeal, RecordForAnotherServiceIsRefused) {
    FakeProtect fake;
    auto sealed = SealDevice(bytes(kKey), "jugador", "https://otro.example", true, fake.fn());
    ASSERT_TRUE(sealed);
    auto opened = OpenDevice(sealed->span(), kURL, std::nullopt, fake.fn());
    ASSERT_FALSE(opened);
    expectStorageError(opened.error(), "scope");
    EXPECT_EQ(fake.entropies.size(), 1u) << "nothing is unprotected for a record of another service";
}

TEST(DeviceSeal, InputSizeBounds) {
    FakeProtect fake;
    auto sealed = SealDevice(bytes(kKey), "", kURL, true, fake.fn());
    ASSERT_TRUE(sealed);
    std::string atLimit(sealed->view());
    atLimit.resize(16384, ' ');  // trailing white space is allowed after the value
    auto opened = OpenDevice(bytes(atLimit), kURL, std::nullopt, fake.fn());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->key.view(), kKey);

    std::string over = atLimit + " ";
    ASSERT_EQ(over.size(), 16385u);
    auto refused = OpenDevice(bytes(over), kURL, std::nullopt, fake.fn());
    ASSERT_FALSE(refused);
    expectStorageError(refused.error(), "16385 bytes");

    auto empty = OpenDevice({}, kURL, std::nullopt, fake.fn());
    ASSERT_FALSE(empty);
    expectStorageError(empty.error(), "empty");
    Digest entropy = sha256("v1");
    auto emptyV1 = OpenDevice({}, kURL, std::span<const std::uint8_t>(entropy), fake.fn());
    ASSERT_FALSE(emptyV1);
    expectStorageError(emptyV1.error(), "empty v1");
}

TEST(DeviceSeal, UsernameOfSixtyFiveBytesIsRefused) {
    FakeProtect fake;
    std::string name(65, 'u');
    auto sealed = SealDevice(bytes(kKey), name, kURL, true, fake.fn());
    ASSERT_FALSE(sealed);
    expectStorageError(sealed.error(), "seal");
    EXPECT_TRUE(fake.entropies.empty()) << "refused before protecting";

    auto clean = CleanCredentials(name, "secreto");
    ASSERT_FALSE(clean);
    EXPECT_TRUE(clean.error().is(errInvalidCredentials));
    EXPECT_EQ(clean.error().text(), "ingresa un usuario y una contrasena validos");
}

TEST(DeviceSeal, ValidUsername) {
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {
        {"jugador", true},
        {"a b", true},
        {std::string(64, 'x'), true},
        {"ñandú", true},
        {std::string(32, 'x') + std::string(16, 'x') + "ññññññññ", true},  // 64 bytes
        {"", false},
        {std::string(65, 'x'), false},
        {" jugador", false},
        {"jugador ", false},
        {"jugador\t", false},
        {"jugador\xC2\xA0", false},  // no-break space at the end
        {"ju\rgador", false},
        {"ju\ngador", false},
        {std::string("ju\0gador", 8), false},
        {"ju\xFFgador", false},
        {"\xC3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validUsername(c.name), c.ok) << base::hexEncode(c.name);
    }
}

TEST(DeviceSeal, CleanCredentials) {
    auto clean = CleanCredentials("  jugador\t", "  la clave  ");
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->username, "jugador");
    EXPECT_EQ(clean->password.view(), "la clave");

    struct Case {
        std::string user, password;
        bool ok;
    };
    const Case cases[] = {
        {"u", std::string(256, 'p'), true},
        {"u", std::string(257, 'p'), false},
        {"u", "", false},
        {"u", "   ", false},
        {"u", "a\rb", false},
        {"u", "a\nb", false},
        {"u", std::string("a\0b", 3), false},
        {"", "p", false},
        {"   ", "p", false},
        {"a\nb", "p", false},
    };
    for (const auto& c : cases) {
        auto r = CleanCredentials(c.user, c.password);
        EXPECT_EQ(r.has_value(), c.ok) << base::hexEncode(c.user) << " / " << c.password.size() << " bytes";
        if (!r) {
            EXPECT_TRUE(r.error().is(errInvalidCredentials));
        }
    }
}

TEST(DeviceSeal, VersionOneBlobOpensWithLegacyEntropy) {
    FakeProtect fake;
    Digest entropy = sha256(std::string(kURL) + '\0' + "pin");
    std::string entropyText(reinterpret_cast<const char*>(entropy.data()), entropy.size());
    std::string blob = FakeProtect::seal(kKey, entropyText);

    auto opened = OpenDevice(bytes(blob), kURL, std::span<const std::uint8_t>(entropy), fake.fn());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->key.view(), kKey);
    EXPECT_TRUE(opened->version1);
    EXPECT_EQ(opened->username, "");

    // Without the legacy entropy the blob is nothing we can read.
    auto without = OpenDevice(bytes(blob), kURL, std::nullopt, fake.fn());
    ASSERT_FALSE(without);
    expectStorageError(without.error(), "no legacy entropy");

    Digest other = sha256("otro");
    auto wrong = OpenDevice(bytes(blob), kURL, std::span<const std::uint8_t>(other), fake.fn());
    ASSERT_FALSE(wrong);
    expectStorageError(wrong.error(), "wrong legacy entropy");

    // A version-1 plaintext is the key alone, even if it looks like a named one.
    std::string named = std::string("QXD1", 4) + '\0' + "x" + '\0' + "k";
    auto raw = OpenDevice(bytes(FakeProtect::seal(named, entropyText)), kURL, std::span<const std::uint8_t>(entropy),
                          fake.fn());
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->key.view(), named);
    EXPECT_EQ(raw->username, "");
}

TEST(DeviceSeal, MalformedRecordsAreRefused) {
    std::string scope = Scope(kURL);
    std::string good = FakeProtect::seal(kKey, scope);
    const std::string header("QXD1\0", 5);
    ASSERT_NE(b64(good).find('='), std::string::npos) << "the unpadded case needs a padded cipher";
    struct Case {
        std::string what, text;
    };
    const Case cases[] = {
        {"truncated", recordJSON(scope, true, good).substr(0, 40)},
        {"not an object", "{]"},
        {"version 1", R"({"version":1,"scope":")" + scope + R"(","entropy":true,"cipher":")" + b64(good) + "\"}"},
        {"version as text",
         R"({"version":"2","scope":")" + scope + R"(","entropy":true,"cipher":")" + b64(good) + "\"}"},
        {"version missing", R"({"scope":")" + scope + R"(","entropy":true,"cipher":")" + b64(good) + "\"}"},
        {"cipher missing", R"({"version":2,"scope":")" + scope + R"(","entropy":true})"},
        {"cipher empty", R"({"version":2,"scope":")" + scope + R"(","entropy":true,"cipher":""})"},
        {"cipher not base64", R"({"version":2,"scope":")" + scope + R"(","entropy":true,"cipher":"@@@@"})"},
        {"cipher unpadded", R"({"version":2,"scope":")" + scope + R"(","entropy":true,"cipher":")" +
                                b64(good).substr(0, b64(good).find('=')) + "\"}"},
        {"unknown member", recordJSON(scope, true, good).insert(1, R"("note":"x",)")},
        {"repeated member", recordJSON(scope, true, good).insert(1, R"("version":2,)")},
        {"trailing value", recordJSON(scope, true, good) + "{}"},
        {"scope in capitals", recordJSON(upper(scope), true, good)},
        {"entropy flag off", recordJSON(scope, false, good)},
        {"named without zero", recordJSON(scope, true, FakeProtect::seal(header + "jugador", scope))},
        {"named with empty key", recordJSON(scope, true, FakeProtect::seal(header + "jugador" + '\0', scope))},
        {"named with bad user", recordJSON(scope, true, FakeProtect::seal(header + " x" + '\0' + "k", scope))},
        {"named with empty user", recordJSON(scope, true, FakeProtect::seal(header + '\0' + "k", scope))},
        {"not JSON, no legacy entropy", "garbage"},
    };
    for (const auto& c : cases) {
        FakeProtect fake;
        auto opened = OpenDevice(bytes(c.text), kURL, std::nullopt, fake.fn());
        EXPECT_FALSE(opened) << c.what;
        if (!opened) {
            expectStorageError(opened.error(), c.what);
        }
    }

    // The well-formed record of the same table opens: the cases fail for their own reason.
    FakeProtect fake;
    EXPECT_TRUE(OpenDevice(bytes(recordJSON(scope, true, good)), kURL, std::nullopt, fake.fn()));
}

TEST(DeviceSeal, ProtectFailuresAreTheStorageError) {
    FakeProtect fake;
    auto sealed = SealDevice(bytes(kKey), "jugador", kURL, true, fake.fn());
    ASSERT_TRUE(sealed);
    fake.failing = true;
    auto seal = SealDevice(bytes(kKey), "jugador", kURL, true, fake.fn());
    ASSERT_FALSE(seal);
    expectStorageError(seal.error(), "protect");
    auto open = OpenDevice(sealed->span(), kURL, std::nullopt, fake.fn());
    ASSERT_FALSE(open);
    expectStorageError(open.error(), "unprotect");
}

}  // namespace
}  // namespace launcher
