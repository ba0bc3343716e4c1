// Signed catalogs for tests: a valid release that each case bends a little.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/catalog/update.h"

namespace orvelplan::testing {

inline constexpr std::int64_t kNow = 1781000000;  // a fixed "now" in Unix seconds

inline Manifest sampleManifest() {
    Manifest m;
    m.schema = 1;
    m.channel = "orvel";
    m.sequence = 40;
    m.release = "r40_2026-12.a";
    m.min_launcher = 15;
    m.issued_at = kNow - 3600;
    m.expires_at = kNow + 7 * 86400;
    m.files = {
        {"Vuro.exe", "https://cdn.example:8443/r40/Vuro.exe", 2778458, std::string(64, 'a')},
        {"quorin/config.ini", "https://cdn.example/r40/quorin/config.ini", 812, std::string(64, 'b')},
        {"data/maps/a.dat", "https://cdn.example:443/r40/data/maps/a.dat", 0, std::string(64, 'c')},
    };
    return m;
}

inline const SigningKey& testKey() {
    static const SigningKey key = *SigningKey::generate();
    return key;
}

inline PublicKey testPublic() { return testKey().publicKey(); }

inline std::string signPayload(std::string_view payload, std::string_view tag = kCatalogTag) {
    auto env = makeEnvelope(tag, payload, testKey());
    EXPECT_TRUE(env.has_value());
    return env ? *env : std::string();
}

inline std::string signManifest(const Manifest& m) {
    auto payload = json(m);
    EXPECT_TRUE(payload.has_value());
    return signPayload(payload ? *payload : std::string());
}

}  // namespace orvelplan::testing
