// The statically linked OpenSSL and libcurl of the Windows build work inside
// a Windows process: TLS backend, SHA-256 and Ed25519.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/encoding.h"

namespace {

TEST(StaticDeps, CurlUsesOpenSSLForHttps) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->ssl_version, nullptr);
    EXPECT_EQ(std::string(info->ssl_version).rfind("OpenSSL/3", 0), 0u) << info->ssl_version;
    EXPECT_TRUE(info->features & CURL_VERSION_SSL);
    bool https = false;
    for (auto p = info->protocols; *p; ++p) https |= std::strcmp(*p, "https") == 0;
    EXPECT_TRUE(https);
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2), CURLE_OK);
    curl_easy_cleanup(h);
    curl_global_cleanup();
}

TEST(StaticDeps, Sha256) {
    unsigned char md[32];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(n, 32u);
    EXPECT_EQ(base::hexEncode(std::span<const std::uint8_t>(md, n)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(StaticDeps, Ed25519SignAndVerify) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ASSERT_NE(kctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
    EVP_PKEY_CTX_free(kctx);

    const unsigned char msg[] = "orvel-catalog1\0{}";
    unsigned char sig[64];
    size_t sigLen = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key), 1);
    ASSERT_EQ(EVP_DigestSign(md, sig, &sigLen, msg, sizeof msg - 1), 1);
    EVP_MD_CTX_free(md);
    ASSERT_EQ(sigLen, 64u);

    auto verify = [&](const unsigned char* m, size_t len) {
        EVP_MD_CTX* v = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestVerifyInit(v, nullptr, nullptr, nullptr, key), 1);
        int ok = EVP_DigestVerify(v, sig, sigLen, m, len);
        EVP_MD_CTX_free(v);
        return ok == 1;
    };
    EXPECT_TRUE(verify(msg, sizeof msg - 1));
    unsigned char tampered[sizeof msg];
    std::memcpy(tampered, msg, sizeof msg);
    tampered[0] ^= 1;
    EXPECT_FALSE(verify(tampered, sizeof msg - 1));
    EVP_PKEY_free(key);
}

}  // namespace
