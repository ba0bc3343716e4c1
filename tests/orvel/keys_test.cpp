#include <gtest/gtest.h>

#include <filesystem>

#include "tests/orvel/orvel_fixture.h"

namespace orvel::tooltest {
namespace {

namespace fs = std::filesystem;

TEST(Keygen, WritesOwnerOnlyPemAndPrintsThePublicKey) {
    ::testsupport::TempDir dir("orvel-keygen");
    const fs::path key = dir.path() / "k.pem";
    ToolRun r = run({"keygen", u8(key)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pub = r.out.substr(0, r.out.find('\n'));
    ASSERT_EQ(pub.size(), 64u) << r.out;
    EXPECT_EQ(pub.find_first_not_of("0123456789abcdef"), std::string::npos) << pub;
    const std::string pem = text(key);
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << "PKCS#8 PEM expected";
    EXPECT_EQ(r.out.find("PRIVATE"), std::string::npos) << "the secret must never be printed";
#ifndef _WIN32
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
#endif
    // The key signs for the printed public key.
    auto loaded = loadKeyFile(key);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(publicKeyHex(loaded->publicKey()), pub);

    ToolRun again = run({"pubkey", u8(key)});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, pub + "\n");
}

TEST(Keygen, NeverReplacesAnExistingFile) {
    ::testsupport::TempDir dir("orvel-keygen");
    const fs::path key = dir.path() / "k.pem";
    ASSERT_EQ(run({"keygen", u8(key)}).status, 0);
    const std::string before = text(key);
    ToolRun r = run({"keygen", u8(key)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    EXPECT_EQ(text(key), before);
    EXPECT_TRUE(generateKeyFile(key).error().is(base::errExists));
}

TEST(Pubkey, RefusesWhatIsNotAKey) {
    ::testsupport::TempDir dir("orvel-pubkey");
    dir.put("junk.pem", "not a key");
    ToolRun r = run({"pubkey", u8(dir.path() / "junk.pem")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    ToolRun missing = run({"pubkey", u8(dir.path() / "none.pem")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.pem"), std::string::npos) << missing.err;
}

TEST(PublicKeyHex, OnlySixtyFourHexDigits) {
    EXPECT_TRUE(parsePublicKeyHex(std::string(64, 'a')));
    EXPECT_FALSE(parsePublicKeyHex(std::string(63, 'a')));
    EXPECT_FALSE(parsePublicKeyHex(std::string(66, 'a')));
    EXPECT_FALSE(parsePublicKeyHex(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace orvel::tooltest
