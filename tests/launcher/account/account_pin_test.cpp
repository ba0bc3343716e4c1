#include "launcher/account/account_pin.h"

#include <gtest/gtest.h>

#include "base/shared_errors.h"
#include "tests/launcher/account_service_fixture.h"

namespace launcher {
namespace {

using namespace accounttest;

// The pin check on its own, certificate by certificate, without a handshake.
TEST(AccountPin, CheckTable) {
    static const AccountCA ca;
    PkeyPtr key = newKey();
    const std::string pin = spkiPin(key.get());
    struct Case {
        const char* name;
        CertShape shape;
        bool otherKey;
        std::string pinHex;
        const char* host;
        const base::Error* want;  // nullptr: passes
    };
    const Case cases[] = {
        {"pinned key, address", {}, false, pin, "127.0.0.1", nullptr},
        {"pinned key, name", {}, false, pin, "localhost", nullptr},
        {"any usage", {.eku = "anyExtendedKeyUsage"}, false, pin, "127.0.0.1", nullptr},
        {"other key", {}, true, pin, "127.0.0.1", &base::errPinMismatch},
        {"other key, also expired", {.notBefore = -7200, .notAfter = -3600}, true, pin, "127.0.0.1",
         &base::errPinMismatch},
        {"pin not hex", {}, false, "xyz", "127.0.0.1", &base::errPinMismatch},
        {"pin too short", {}, false, pin.substr(2), "127.0.0.1", &base::errPinMismatch},
        {"expired", {.notBefore = -7200, .notAfter = -3600}, false, pin, "127.0.0.1", &errCertValidity},
        {"not yet valid", {.notBefore = 3600, .notAfter = 7200}, false, pin, "127.0.0.1", &errCertValidity},
        {"other address", {}, false, pin, "127.0.0.2", &errCertName},
        {"other name", {}, false, pin, "cuentas.example", &errCertName},
        {"partial wildcard", {.altNames = "DNS:c*.example"}, false, pin, "cuentas.example", &errCertName},
        {"no key usage", {.eku = nullptr}, false, pin, "127.0.0.1", &errCertNoServerAuth},
        {"client usage only", {.eku = "clientAuth"}, false, pin, "127.0.0.1", &errCertNoServerAuth},
    };
    for (const Case& tc : cases) {
        Identity id = ca.issue(tc.shape, tc.otherKey ? nullptr : key.get());
        base::Error err = accountPin(tc.pinHex, tc.host).check(id.cert.get());
        if (!tc.want) {
            EXPECT_FALSE(err) << tc.name << ": " << err.text();
            continue;
        }
        EXPECT_TRUE(err.sameAs(*tc.want)) << tc.name << ": " << err.text();
    }
    EXPECT_TRUE(accountPin(pin, "127.0.0.1").check(nullptr).sameAs(base::errPinMismatch));
}

}  // namespace
}  // namespace launcher
