// Signed envelopes and release catalogs: what the origin publishes and how
// the engine decides to believe it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/catalog/publish.h"

namespace orvelplan {

// {"key_id", "payload_b64", "signature_b64"}: the payload travels base64
// encoded beside an Ed25519 signature over domain tag + payload.
struct envelope {
    std::string key_id;
    std::string payload_b64;
    std::string signature_b64;

    template <class V>
    void jsonFields(V& v) {
        v("key_id", key_id);
        v("payload_b64", payload_b64);
        v("signature_b64", signature_b64);
    }
};

struct File {
    std::string path;  // relative to the installation folder, "/" separators
    std::string url;
    std::int64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits

    template <class V>
    void jsonFields(V& v) {
        v("path", path);
        v("url", url);
        v("size", size);
        v("sha256", sha256);
    }
    bool operator==(const File&) const = default;
};

// The catalog payload of one release.
struct Manifest {
    int schema = 0;
    std::string channel;
    std::int64_t sequence = 0;
    std::string release;
    std::int64_t min_launcher = 0;
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
    std::vector<File> files;

    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("channel", channel);
        v("sequence", sequence);
        v("release", release);
        v("min_launcher", min_launcher);
        v("issued_at", issued_at);
        v("expires_at", expires_at);
        v("files", files);
    }
    bool operator==(const Manifest&) const = default;
};

// Limits of the signed documents.
inline constexpr std::size_t kCatalogEnvelopeMax = 94371840;  // 90 MiB; also for any stored envelope
inline constexpr std::size_t kCatalogPayloadMax = 67108864;   // 64 MiB
inline constexpr std::size_t kReleaseHeadMax = 65536;
inline constexpr std::size_t kPackIndexMax = 1048576;
inline constexpr std::int64_t kMaxSequence = (std::int64_t{1} << 53) - 1;
inline constexpr std::int64_t kMaxFileSize = std::int64_t{8} << 30;    // 8 GiB
inline constexpr std::int64_t kMaxReleaseSize = std::int64_t{64} << 30;  // 64 GiB
inline constexpr std::size_t kMaxCatalogFiles = 150000;

// Checks the envelope and its signature and returns the payload. Every
// refusal is base::errUpdateRejected.
[[nodiscard]] base::Result<std::string> verifiedPayload(std::string_view envelopeBytes,
                                                        std::span<const std::uint8_t> publicKey, std::string_view tag,
                                                        std::size_t largestEnvelope, std::size_t largestPayload);

struct CatalogCheck {
    std::int64_t now = 0;             // Unix seconds
    std::int64_t lowestSequence = 0;  // refuse anything older
    bool checkValidity = true;        // issue and expiry against now
    bool acceptRetired = false;       // old catalogs may still name retired root files
    Digest* payloadDigest = nullptr;  // where to put SHA-256 of the payload, if wanted
};

// The validated catalog of an envelope; every refusal is
// base::errUpdateRejected. Callers that take files out of it still check each
// path and URL against their own store and origins.
[[nodiscard]] base::Result<Manifest> verifyCatalog(std::string_view envelopeBytes, std::span<const std::uint8_t> publicKey,
                                                   const CatalogCheck& check);

// A file URL a catalog may name: https, a host, port 443 or 8443 if any, no
// user, query or fragment, only printable ASCII without backslashes.
[[nodiscard]] bool catalogFileURL(std::string_view url);

bool lowerHexDigest(std::string_view s);  // ^[0-9a-f]{64}$

}  // namespace orvelplan
