// SHA-256 and Ed25519 (plain RFC 8032: no pre-hash, no context) on OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace orvelplan {

using Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes) { update(bytesOf(bytes)); }
    Digest finish();  // the hasher starts over afterwards

private:
    struct State;
    std::unique_ptr<State> s_;
};

Digest sha256(std::span<const std::uint8_t> bytes);
inline Digest sha256(std::string_view bytes) { return sha256(bytesOf(bytes)); }
std::string sha256Hex(std::span<const std::uint8_t> bytes);  // lower case
inline std::string sha256Hex(std::string_view bytes) { return sha256Hex(bytesOf(bytes)); }

// True only for a 64-byte signature that verifies over message.
bool ed25519Verify(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

// The first 16 lower-case hex digits of SHA-256 of the raw public key.
std::string keyID(const PublicKey& key);

// A private signing key, as the administrators keep it: PKCS#8 PEM, the form
// `openssl genpkey -algorithm ed25519` writes.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;

    static base::Result<SigningKey> fromPEM(std::string_view pem);
    static base::Result<SigningKey> generate();
    // PKCS#8 PEM of the private key (a secret: wiped when dropped).
    base::Result<base::SecretBytes> toPEM() const;

    PublicKey publicKey() const;
    base::Result<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> message) const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

extern const base::Error errBadSigningKey;

// n bytes from the system's cryptographic random source, as lower-case hex.
base::Result<std::string> randomHex(std::size_t n);

}  // namespace orvelplan
