// Catalogs signed by the openssl command line, the way an administrator
// without our tool would sign them, verify; the same without the tag's NUL
// byte do not.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "orvelplan/catalog/update.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;

using ::testsupport::put;
using ::testsupport::slurp;

TEST(OpensslInterop, CatalogSignedByCommandLine) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    fs::path dir = fs::temp_directory_path() / ("vuro-openssl-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto run = [&](const std::string& cmd) { return std::system(("cd '" + dir.string() + "' && " + cmd).c_str()); };
    ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out k.pem 2>/dev/null"), 0);
    ASSERT_EQ(run("openssl pkey -in k.pem -pubout -outform DER | tail -c 32 > pub.raw"), 0);
    std::string pubRaw = slurp(dir / "pub.raw");
    ASSERT_EQ(pubRaw.size(), 32u);
    PublicKey pub;
    std::copy(pubRaw.begin(), pubRaw.end(), pub.begin());

    const std::string payload = *json(testing::sampleManifest());
    auto envelopeSignedOver = [&](std::string_view message) {
        put(dir / "message", message);
        EXPECT_EQ(run("openssl pkeyutl -sign -inkey k.pem -rawin -in message -out sig"), 0);
        std::string sig = slurp(dir / "sig");
        return "{\"key_id\":\"" + keyID(pub) + "\",\"payload_b64\":\"" + base::base64Encode(payload) +
               "\",\"signature_b64\":\"" + base::base64Encode(sig) + "\"}";
    };
    std::string good = envelopeSignedOver(std::string(kCatalogTag) + payload);
    std::string noNul = envelopeSignedOver(std::string(kCatalogTag.substr(0, kCatalogTag.size() - 1)) + payload);
    EXPECT_TRUE(verifyCatalog(good, pub, {.now = testing::kNow}));
    EXPECT_FALSE(verifyCatalog(noNul, pub, {.now = testing::kNow}));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orvelplan
