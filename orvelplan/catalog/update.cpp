#include "orvelplan/catalog/update.h"

#include <unordered_set>

#include "base/encoding.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/net/url.h"
#include "orvelplan/store/paths.h"

namespace orvelplan {

using base::errUpdateRejected;

bool lowerHexDigest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

namespace {
// The verified message: the tag followed by the payload. Callers that only
// read the payload look past the tag instead of moving megabytes.
base::Result<std::string> verifiedMessage(std::string_view envelopeBytes, std::span<const std::uint8_t> publicKey,
                                          std::string_view tag, std::size_t largestEnvelope,
                                          std::size_t largestPayload) {
    if (envelopeBytes.size() > largestEnvelope || publicKey.size() != 32) return base::fail(errUpdateRejected);
    envelope env;
    if (decode(envelopeBytes, env, envelopeBytes.size())) return base::fail(errUpdateRejected);
    // The message is the tag followed by the payload: decode straight behind
    // the tag so a large catalog is held once, not twice.
    std::string message(tag);
    if (base::base64DecodeAppend(env.payload_b64, message, {.skipLineBreaks = true}) ||
        message.size() - tag.size() > largestPayload) {
        return base::fail(errUpdateRejected);
    }
    auto signature = base::base64Decode(env.signature_b64, {.skipLineBreaks = true});
    if (!signature) return base::fail(errUpdateRejected);
    PublicKey key;
    std::copy(publicKey.begin(), publicKey.end(), key.begin());
    if (env.key_id != keyID(key)) return base::fail(errUpdateRejected);
    if (!ed25519Verify(key, bytesOf(message), *signature)) return base::fail(errUpdateRejected);
    return message;
}
}  // namespace

base::Result<std::string> verifiedPayload(std::string_view envelopeBytes, std::span<const std::uint8_t> publicKey,
                                          std::string_view tag, std::size_t largestEnvelope,
                                          std::size_t largestPayload) {
    auto message = verifiedMessage(envelopeBytes, publicKey, tag, largestEnvelope, largestPayload);
    if (message) message->erase(0, tag.size());
    return message;
}

bool catalogFileURL(std::string_view url) {
    for (char c : url) {
        if (c < '!' || c > '~' || c == '\\') return false;
    }
    auto u = parseURL(url);
    if (!u || u->scheme != "https" || u->host.empty() || u->hasUserInfo || u->hasFragment || u->hasQuery) {
        return false;
    }
    return u->port.empty() || u->port == "443" || u->port == "8443";
}

base::Result<Manifest> verifyCatalog(std::string_view envelopeBytes, std::span<const std::uint8_t> publicKey,
                                     const CatalogCheck& check) {
    auto message = verifiedMessage(envelopeBytes, publicKey, kCatalogTag, kCatalogEnvelopeMax, kCatalogPayloadMax);
    if (!message) return base::fail(message.error());
    const std::string_view payload = std::string_view(*message).substr(kCatalogTag.size());
    Manifest m;
    if (decode(payload, m)) return base::fail(errUpdateRejected);

    bool releaseName = !m.release.empty() && m.release.size() <= 64;
    for (char c : m.release) {
        releaseName = releaseName && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                      c == '.' || c == '_' || c == '-');
    }
    if (m.schema != 1 || m.channel != "orvel" || m.sequence < 1 || m.sequence < check.lowestSequence ||
        m.sequence > kMaxSequence || !releaseName) {
        return base::fail(errUpdateRejected);
    }
    if (m.min_launcher < 0 || m.min_launcher > 2147483647 || m.issued_at < 0 || m.expires_at > kMaxSequence) {
        return base::fail(errUpdateRejected);
    }
    if (check.checkValidity && (m.issued_at > check.now + 300 || m.expires_at <= check.now)) {
        return base::fail(errUpdateRejected);
    }
    if (m.issued_at >= m.expires_at || m.expires_at - m.issued_at > 2592000) return base::fail(errUpdateRejected);
    if (m.files.empty() || m.files.size() > kMaxCatalogFiles) return base::fail(errUpdateRejected);

    // Lower-case keys live in one buffer sized up front, so the views into it
    // stay valid and 150,000 paths cost one allocation, not 150,000.
    std::size_t keyBytes = 0;
    for (const File& f : m.files) keyBytes += f.path.size();
    std::string arena;
    arena.reserve(keyBytes);
    std::vector<std::string_view> keys;
    keys.reserve(m.files.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(m.files.size() * 2);
    std::int64_t total = 0;
    for (const File& f : m.files) {
        if (!SafePath(f.path) && !(check.acceptRetired && retiredRootFile(f.path, m.sequence))) {
            return base::fail(errUpdateRejected);
        }
        const std::size_t at = arena.size();
        for (char c : f.path) arena.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        keys.emplace_back(arena.data() + at, f.path.size());
        if (f.size < 0 || f.size > kMaxFileSize || !seen.insert(keys.back()).second) return base::fail(errUpdateRejected);
        if (!lowerHexDigest(f.sha256)) return base::fail(errUpdateRejected);
        if (!catalogFileURL(f.url)) return base::fail(errUpdateRejected);
        total += f.size;
    }
    // No file may stand where another file needs a folder.
    for (std::string_view key : keys) {
        for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
            if (seen.contains(key.substr(0, slash))) return base::fail(errUpdateRejected);
        }
    }
    if (total > kMaxReleaseSize) return base::fail(errUpdateRejected);
    if (check.payloadDigest) *check.payloadDigest = sha256(payload);
    return m;
}

}  // namespace orvelplan
