#include "tools/orvel/keys.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "base/secret.h"
#include "tools/orvel/platform.h"

namespace orvel {

namespace {
// A PEM Ed25519 key is about 120 bytes; anything far larger is not a key file.
constexpr std::uint64_t kKeyFileMax = 16384;
}  // namespace

base::Result<std::string> generateKeyFile(const base::Path& file) {
    auto key = orvelplan::SigningKey::generate();
    if (!key) return base::fail(key.error());
    auto pem = key->toPEM();
    if (!pem) return base::fail(pem.error());
    if (auto err = writeNewSecretFile(file, pem->view())) {
        if (err.is(base::errExists)) {
            return base::fail(
                base::errorf("%s already exists; a key file is never replaced: %w", base::pathText(file), err));
        }
        return base::fail(err);
    }
    return publicKeyHex(key->publicKey());
}

base::Result<orvelplan::SigningKey> loadKeyFile(const base::Path& file) {
    auto bytes = base::readFileLimited(file, kKeyFileMax);
    if (!bytes) return base::fail(base::errorf("signing key %s: %w", base::pathText(file), bytes.error()));
    auto key = orvelplan::SigningKey::fromPEM(*bytes);
    base::wipe(*bytes);
    if (!key) return base::fail(base::errorf("signing key %s: %w", base::pathText(file), key.error()));
    return std::move(*key);
}

base::Result<orvelplan::PublicKey> parsePublicKeyHex(std::string_view hex) {
    auto raw = base::hexDecodeSize(hex, 32);
    if (!raw) return base::fail(base::errorf("public key must be 64 hex digits: %w", raw.error()));
    orvelplan::PublicKey key{};
    std::copy_n(raw->begin(), key.size(), key.begin());
    return key;
}

std::string publicKeyHex(const orvelplan::PublicKey& key) {
    return base::hexEncode(key);
}

}  // namespace orvel
