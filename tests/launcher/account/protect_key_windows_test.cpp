// Windows only (Wine): the device key under the real data-protection API.
#include "launcher/account/protect_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/shared_errors.h"
#include "launcher/account/device_seal.h"
#include "launcher/account/device_store.h"
#include "orvelplan/catalog/crypto.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

constexpr std::string_view kKey = "VR1_42_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::span<const std::uint8_t> bytes(std::string_view s) {
    return orvelplan::bytesOf(s);
}

void expectDPAPIError(const base::Error& err, std::string_view op) {
    const std::string head = "no se pudo proteger/abrir la clave con DPAPI (" + std::string(op) + ": ";
    const std::string tail = "); usa --forget-account";
    EXPECT_TRUE(err.text().starts_with(head)) << err.text();
    EXPECT_TRUE(err.text().ends_with(tail)) << err.text();
    EXPECT_GT(err.text().size(), head.size() + tail.size()) << "carries the system's text";
    EXPECT_NE(err.nativeCode(), 0) << err.text();
}

TEST(ProtectKey, RoundTripWithAndWithoutEntropy) {
    const orvelplan::Digest digest = orvelplan::sha256("entropia");
    const std::string entropies[] = {"", std::string(reinterpret_cast<const char*>(digest.data()), digest.size()),
                                     launcher::Scope("https://cuentas.example")};
    for (const auto& entropy : entropies) {
        SCOPED_TRACE("entropy bytes: " + std::to_string(entropy.size()));
        auto sealed = protectKey(bytes(kKey), bytes(entropy), false);
        ASSERT_TRUE(sealed) << sealed.error().text();
        EXPECT_EQ(sealed->view().find(kKey), std::string_view::npos) << "the key does not show through";
        auto opened = protectKey(sealed->span(), bytes(entropy), true);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->view(), kKey);
    }
}

TEST(ProtectKey, OtherEntropyDoesNotOpen) {
    auto sealed = protectKey(bytes(kKey), bytes("una"), false);
    ASSERT_TRUE(sealed) << sealed.error().text();
    auto other = protectKey(sealed->span(), bytes("otra"), true);
    ASSERT_FALSE(other);
    expectDPAPIError(other.error(), "CryptUnprotectData");
    auto none = protectKey(sealed->span(), {}, true);
    ASSERT_FALSE(none);
    expectDPAPIError(none.error(), "CryptUnprotectData");
}

TEST(ProtectKey, BlobThatDoesNotOpenFails) {
    auto sealed = protectKey(bytes(kKey), {}, false);
    ASSERT_TRUE(sealed);
    std::string damaged(sealed->view());
    damaged[damaged.size() / 2] ^= 0x01;
    struct Case {
        std::string what, blob;
    };
    const Case cases[] = {{"not a blob", "no soy un blob de DPAPI"},
                          {"damaged", damaged},
                          {"truncated", damaged.substr(0, damaged.size() / 2)}};
    for (const auto& c : cases) {
        auto opened = protectKey(bytes(c.blob), {}, true);
        ASSERT_FALSE(opened) << c.what;
        expectDPAPIError(opened.error(), "CryptUnprotectData");
    }
}

TEST(ProtectKey, SealedRecordOpensThroughDPAPI) {
    auto sealed = launcher::SealDevice(bytes(kKey), "jugador", "https://cuentas.example", true, protectKey);
    ASSERT_TRUE(sealed) << sealed.error().text();
    auto opened = launcher::OpenDevice(sealed->span(), "https://cuentas.example", std::nullopt, protectKey);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->key.view(), kKey);
    EXPECT_EQ(opened->username, "jugador");
}

TEST(ProtectKey, DeviceStoreWithTheDefaultProtection) {
    testsupport::TempDir tmp("vuro-dpapi");
    const std::string saved = base::getEnv("LOCALAPPDATA");
    base::setEnv("LOCALAPPDATA", base::pathText(tmp.path()));
    config c;
    c.ServiceURL = "https://cuentas.example:8443";
    c.SPKI = std::string(64, 'a');

    // A version-1 file as older launchers wrote it: the raw DPAPI blob.
    auto loc = accountLocation(c);
    ASSERT_TRUE(loc);
    auto blob = protectKey(bytes(kKey), loc->entropy, false);
    ASSERT_TRUE(blob);
    std::filesystem::create_directories(loc->path.parent_path());
    testsupport::put(loc->path, blob->view());

    auto migrated = storedAccount(c);
    ASSERT_TRUE(migrated) << migrated.error().text();
    EXPECT_EQ(migrated->key.view(), kKey);
    EXPECT_EQ(migrated->username, "");

    ASSERT_FALSE(saveDevice(bytes(kKey), "jugador", c));
    auto stored = storedAccount(c);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->username, "jugador");

    ASSERT_FALSE(forgetAccount(c));
    auto gone = storedAccount(c);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(base::errNeedCredentials));
    base::setEnv("LOCALAPPDATA", saved);
}

}  // namespace
}  // namespace launcher
