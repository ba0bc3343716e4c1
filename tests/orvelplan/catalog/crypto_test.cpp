#include "orvelplan/catalog/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace orvelplan {
namespace {

base::Bytes hex(std::string_view h) { return *base::hexDecode(h); }

// PKCS#8 PEM of a raw Ed25519 seed, as `openssl genpkey` writes it.
std::string pemOfSeed(std::string_view seedHex) {
    base::Bytes der = hex("302e020100300506032b657004220420");
    base::Bytes seed = hex(seedHex);
    der.insert(der.end(), seed.begin(), seed.end());
    return "-----BEGIN PRIVATE KEY-----\n" + base::base64Encode(der) + "\n-----END PRIVATE KEY-----\n";
}

TEST(Crypto, Sha256Vectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(base::hexEncode(h.finish()), sha256Hex("abc"));
    h.update("abc");  // starts over after finish
    EXPECT_EQ(base::hexEncode(h.finish()), sha256Hex("abc"));
}

struct Rfc8032Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
};

const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Crypto, Ed25519Rfc8032) {
    for (const auto& c : kRfc8032) {
        auto key = SigningKey::fromPEM(pemOfSeed(c.seed));
        ASSERT_TRUE(key) << key.error().text();
        PublicKey pub = key->publicKey();
        EXPECT_EQ(base::hexEncode(pub), c.pub);
        base::Bytes msg = hex(c.msg);
        auto sig = key->sign(msg);
        ASSERT_TRUE(sig);
        EXPECT_EQ(base::hexEncode(*sig), c.sig);
        EXPECT_TRUE(ed25519Verify(pub, msg, *sig));
    }
}

TEST(Crypto, Ed25519Refusals) {
    auto key = SigningKey::generate();
    ASSERT_TRUE(key);
    PublicKey pub = key->publicKey();
    const std::string msg = std::string("orvel-catalog1\0", 15) + "{}";
    auto sig = key->sign(bytesOf(msg));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(ed25519Verify(pub, bytesOf(msg), *sig));
    EXPECT_FALSE(ed25519Verify(pub, bytesOf(msg.substr(1)), *sig));
    auto bad = *sig;
    bad[10] ^= 0x40;
    EXPECT_FALSE(ed25519Verify(pub, bytesOf(msg), bad));
    EXPECT_FALSE(ed25519Verify(pub, bytesOf(msg), std::span<const std::uint8_t>(sig->data(), 63)));
    PublicKey other = SigningKey::generate()->publicKey();
    EXPECT_FALSE(ed25519Verify(other, bytesOf(msg), *sig));
}

TEST(Crypto, KeyIDAndPEMRoundTrip) {
    auto key = SigningKey::fromPEM(pemOfSeed(kRfc8032[0].seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(keyID(key->publicKey()), sha256Hex(key->publicKey()).substr(0, 16));
    EXPECT_EQ(keyID(key->publicKey()).size(), 16u);
    auto pem = key->toPEM();
    ASSERT_TRUE(pem);
    auto again = SigningKey::fromPEM(pem->view());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey(), key->publicKey());
}

TEST(Crypto, SigningKeyRefusesOtherKeys) {
    EXPECT_TRUE(SigningKey::fromPEM("no es una clave").error().is(errBadSigningKey));
    // an X25519 key in the same container is not a signing key
    base::Bytes der = hex("302e020100300506032b656e04220420");
    der.resize(der.size() + 32, 7);
    std::string pem = "-----BEGIN PRIVATE KEY-----\n" + base::base64Encode(der) + "\n-----END PRIVATE KEY-----\n";
    auto k = SigningKey::fromPEM(pem);
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().is(errBadSigningKey));
}

}  // namespace
}  // namespace orvelplan
