#include "launcher/account/device_seal.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/json.h"

namespace launcher {

const base::Error errInvalidCredentials = base::Error::make("ingresa un usuario y una contrasena validos");

namespace {

// Versioned device-scope tag; the trailing NUL keeps it from running into the URL.
constexpr std::string_view kScopeTag{"orvel-device-1\0", 15};
static_assert(kScopeTag.size() == 15);

// Plaintext header of a record that also carries the user name.
constexpr std::string_view kNamedHeader{"QXD1\0", 5};

constexpr std::size_t kMaxFileBytes = 16384;
constexpr std::size_t kMaxUsernameBytes = 64;
constexpr std::size_t kMaxPasswordBytes = 256;

bool hasBreakOrNul(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

std::span<const std::uint8_t> bytesOfText(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string Scope(std::string_view serviceURL) {
    orvelplan::Sha256 h;
    h.update(kScopeTag);
    h.update(serviceURL);
    orvelplan::Digest d = h.finish();
    return base::hexEncode(d);
}

bool validUsername(std::string_view text) {
    if (text.empty() || text.size() > kMaxUsernameBytes) return false;
    if (!base::validUtf8(text)) return false;
    if (hasBreakOrNul(text)) return false;
    return base::trimSpace(text).size() == text.size();
}

base::Result<cleanCredentials> CleanCredentials(std::string_view username, std::string_view password) {
    std::string_view user = base::trimSpace(username);
    std::string_view pass = base::trimSpace(password);
    if (!validUsername(user)) return base::fail(errInvalidCredentials);
    if (pass.empty() || pass.size() > kMaxPasswordBytes || hasBreakOrNul(pass))
        return base::fail(errInvalidCredentials);
    return cleanCredentials{std::string(user), base::SecretBytes::fromText(pass)};
}

base::Result<base::SecretBytes> SealDevice(std::span<const std::uint8_t> key, std::string_view username,
                                           std::string_view serviceURL, bool entropy, const ProtectFunc& protect) {
    std::string scope = Scope(serviceURL);
    std::span<const std::uint8_t> entropyBytes;
    if (entropy) entropyBytes = bytesOfText(scope);

    base::SecretBytes plain;
    if (!username.empty()) {
        if (!validUsername(username)) return base::fail(base::errCredentialUnreadable);
        plain = base::SecretBytes(kNamedHeader.size() + username.size() + 1 + key.size());
        std::uint8_t* p = plain.data();
        std::memcpy(p, kNamedHeader.data(), kNamedHeader.size());
        p += kNamedHeader.size();
        std::memcpy(p, username.data(), username.size());
        p += username.size();
        *p++ = 0;
        if (!key.empty()) std::memcpy(p, key.data(), key.size());
    } else {
        plain = base::SecretBytes(key);
    }

    if (!protect) return base::fail(base::errCredentialUnreadable);
    auto cipher = protect(plain.span(), entropyBytes, false);
    plain.wipe();
    if (!cipher) return base::fail(base::errCredentialUnreadable);

    credential rec{.Version = 2, .Scope = scope, .Entropy = entropy, .Cipher = base::base64Encode(cipher->span())};
    cipher->wipe();
    auto text = orvelplan::json(rec);
    base::wipe(rec.Cipher);
    if (!text) return base::fail(base::errCredentialUnreadable);
    base::SecretBytes out = base::SecretBytes::fromText(*text);
    base::wipe(*text);
    return out;
}

base::Result<openedDevice> OpenDevice(std::span<const std::uint8_t> fileBytes, std::string_view serviceURL,
                                      std::optional<std::span<const std::uint8_t>> legacyEntropy,
                                      const ProtectFunc& protect) {
    if (fileBytes.empty() || fileBytes.size() > kMaxFileBytes || !protect) {
        return base::fail(base::errCredentialUnreadable);
    }
    std::string_view text(reinterpret_cast<const char*>(fileBytes.data()), fileBytes.size());

    base::Result<base::SecretBytes> plain = base::fail(base::errCredentialUnreadable);
    bool version1 = false;
    if (base::startsWith(base::trimSpace(text), "{")) {
        credential rec;
        if (orvelplan::decode(text, rec)) return base::fail(base::errCredentialUnreadable);
        std::string scope = Scope(serviceURL);
        if (rec.Version != 2 || rec.Scope != scope || rec.Cipher.empty()) {
            base::wipe(rec.Cipher);
            return base::fail(base::errCredentialUnreadable);
        }
        auto cipher = base::base64Decode(rec.Cipher);
        base::wipe(rec.Cipher);
        if (!cipher || cipher->empty()) return base::fail(base::errCredentialUnreadable);
        std::span<const std::uint8_t> entropy;
        if (rec.Entropy) entropy = bytesOfText(scope);
        plain = protect(*cipher, entropy, true);
        base::wipe(std::span<std::uint8_t>(*cipher));
    } else if (legacyEntropy) {
        plain = protect(fileBytes, *legacyEntropy, true);
        version1 = true;
    }
    if (!plain) return base::fail(base::errCredentialUnreadable);

    std::string_view opened = plain->view();
    if (!version1 && base::startsWith(opened, kNamedHeader)) {
        std::string_view rest = opened.substr(kNamedHeader.size());
        std::size_t zero = rest.find('\0');
        if (zero == rest.npos) return base::fail(base::errCredentialUnreadable);
        std::string_view name = rest.substr(0, zero);
        std::string_view key = rest.substr(zero + 1);
        if (!validUsername(name) || key.empty()) return base::fail(base::errCredentialUnreadable);
        openedDevice out{base::SecretBytes::fromText(key), std::string(name), false};
        plain->wipe();
        return out;
    }
    return openedDevice{std::move(*plain), std::string(), version1};
}

}  // namespace launcher
