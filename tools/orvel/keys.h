// The release signing key: made once by an administrator, kept in a PKCS#8
// PEM file only its owner can read, and never printed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "orvelplan/catalog/crypto.h"

namespace orvel {

// Makes a new Ed25519 key at file (never replacing one) and returns its
// public key as 64 lower-case hex digits.
[[nodiscard]] base::Result<std::string> generateKeyFile(const base::Path& file);

[[nodiscard]] base::Result<orvelplan::SigningKey> loadKeyFile(const base::Path& file);

// A public key given as exactly 64 hex digits.
[[nodiscard]] base::Result<orvelplan::PublicKey> parsePublicKeyHex(std::string_view hex);

[[nodiscard]] std::string publicKeyHex(const orvelplan::PublicKey& key);

}  // namespace orvel
