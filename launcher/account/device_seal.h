// Sealing of the remembered device key: the credential record and its
// plaintext, bound to one account service by its scope. Platform-neutral: the
// protect/unprotect operation (DPAPI on Windows) is handed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace launcher {

// "ingresa un usuario y una contrasena validos"
extern const base::Error errInvalidCredentials;

// Protects data (or unprotects it when unprotect is set) with optional
// entropy (empty: none).
using ProtectFunc = std::function<base::Result<base::SecretBytes>(
    std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy, bool unprotect)>;

// The sealed record as stored in the version-2 device file.
struct credential {
    int Version = 0;
    std::string Scope;
    bool Entropy = false;
    std::string Cipher;  // standard base64 of the protected plaintext

    template <class V>
    void jsonFields(V& v) {
        v("version", Version);
        v("scope", Scope);
        v("entropy", Entropy);
        v("cipher", Cipher);
    }
};

// The scope of an account service: lower-case hex SHA-256 of a fixed tag and
// the service URL exactly as configured.
[[nodiscard]] std::string Scope(std::string_view serviceURL);

// 1 to 64 bytes of UTF-8, no white space at either end, no CR, LF or NUL.
[[nodiscard]] bool validUsername(std::string_view text);

struct cleanCredentials {
    std::string username;
    base::SecretBytes password;
};
// Trims both; errInvalidCredentials unless the user name is valid and the
// password has 1 to 256 bytes without CR, LF or NUL.
[[nodiscard]] base::Result<cleanCredentials> CleanCredentials(std::string_view username, std::string_view password);

// The JSON of a credential record for key (and username when not empty).
// Every failure is base::errCredentialUnreadable.
[[nodiscard]] base::Result<base::SecretBytes> SealDevice(std::span<const std::uint8_t> key, std::string_view username,
                                                         std::string_view serviceURL, bool entropy,
                                                         const ProtectFunc& protect);

struct openedDevice {
    base::SecretBytes key;
    std::string username;  // empty when none was stored
    bool version1 = false;
};
// Opens a version-2 record for serviceURL or, when legacyEntropy is given, a
// raw version-1 blob. Every failure is base::errCredentialUnreadable.
[[nodiscard]] base::Result<openedDevice> OpenDevice(std::span<const std::uint8_t> fileBytes,
                                                    std::string_view serviceURL,
                                                    std::optional<std::span<const std::uint8_t>> legacyEntropy,
                                                    const ProtectFunc& protect);

}  // namespace launcher
