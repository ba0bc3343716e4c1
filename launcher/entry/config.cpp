#include "launcher/entry/config.h"

#include <cstdint>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"

namespace launcher {

using base::Error;

const Error errConfigLineTooLong = Error::make("token too long");

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;  // bytes, line end included

const char* kDuplicate = "linea o clave duplicada en orvel.ini";
const char* kServiceMessage =
    "mode=account exige service_url=https://host[:puerto] y spki_sha256 hexadecimal de 64 caracteres";

// Canonical decimal (no sign, no leading zeros, no blanks) within [min, max].
bool canonicalDecimal(std::string_view s, std::uint64_t min, std::uint64_t max) {
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    return v >= min && v <= max;
}

bool hex32(std::string_view s) {
    return base::hexDecodeSize(s, 32).has_value();
}

std::string* field(config& c, std::string_view key) {
    if (key == "server_ip") return &c.IP;
    if (key == "sesskey") return &c.Sesskey;
    if (key == "mac") return &c.MAC;
    if (key == "mode") return &c.Mode;
    if (key == "service_url") return &c.ServiceURL;
    if (key == "spki_sha256") return &c.SPKI;
    if (key == "trust") return &c.Trust;
    if (key == "legacy_spki_sha256") return &c.LegacySPKI;
    return nullptr;
}

bool hostChar(unsigned char c) {
    if (c >= 0x80) return true;  // internationalised names pass through to the resolver
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case '%': return true;
        default: return false;
    }
}

// "https://host[:port]" and nothing more: no user, path, query or fragment.
bool serviceURLShape(std::string_view url) {
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || base::asciiLower(url.substr(0, colon)) != "https") return false;
    std::string_view rest = url.substr(colon + 1);
    if (!base::startsWith(rest, "//")) return false;  // opaque form
    std::string_view authority = rest.substr(2);
    if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
    std::string_view host = authority, port;
    if (base::startsWith(authority, "[")) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
            if (port.empty()) return false;
        }
        std::string_view inner = host.substr(1, host.size() - 2);
        if (inner.empty()) return false;
        for (char c : inner) {
            bool ok =
                (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
            if (!ok) return false;
        }
    } else {
        std::size_t p = authority.rfind(':');
        if (p != std::string_view::npos) {
            host = authority.substr(0, p);
            port = authority.substr(p + 1);
            if (port.empty()) return false;
        }
        if (host.empty()) return false;
        for (unsigned char c : host) {
            if (!hostChar(c)) return false;
        }
    }
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

bool ipv4(std::string_view text) {
    std::uint32_t octets[4];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t end = i < 3 ? text.find('.', start) : text.size();
        if (end == std::string_view::npos) return false;
        std::string_view part = text.substr(start, end - start);
        if (part.empty() || part.size() > 3 || !canonicalDecimal(part, 0, 255)) return false;
        std::uint32_t v = 0;
        for (char c : part) v = v * 10 + static_cast<std::uint32_t>(c - '0');
        octets[i] = v;
        start = end + 1;
    }
    if (octets[0] == 0 && octets[1] == 0 && octets[2] == 0 && octets[3] == 0) return false;
    if (octets[0] >= 224 && octets[0] <= 239) return false;  // multicast
    if (octets[0] == 255 && octets[1] == 255 && octets[2] == 255 && octets[3] == 255) return false;
    return true;
}

Error validateService(const config& c) {
    if (!serviceURLShape(c.ServiceURL)) return Error::make(kServiceMessage);
    std::string trust = c.Trust.empty() ? "spki" : c.Trust;
    if (trust != "pki" && trust != "spki") return Error::make("trust exige pki o spki");
    if (trust == "spki" && !hex32(c.SPKI)) return base::errPinMismatch;
    if (trust == "pki" && !c.SPKI.empty()) return Error::make("trust=pki no admite spki_sha256");
    if (!c.LegacySPKI.empty() && !hex32(c.LegacySPKI)) return base::errPinMismatch;
    return Error();
}

Error parseConfig(std::string_view bytes, config& out) {
    out = config{};
    if (base::startsWith(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);

    bool inSection = false;
    std::set<std::string> seen;
    while (!bytes.empty()) {
        std::size_t nl = bytes.find('\n');
        std::size_t lineLen = nl == std::string_view::npos ? bytes.size() : nl;
        // The line reader holds 64 KiB at once, its line feed included.
        if (lineLen + 1 > kMaxLine) return errConfigLineTooLong;
        std::string_view raw = bytes.substr(0, lineLen);
        bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
        if (base::endsWith(raw, "\r")) raw.remove_suffix(1);

        std::string_view line = base::trimSpace(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.size() >= 2 && line.back() == ']') {
            if (base::asciiLower(line.substr(1, line.size() - 2)) != "orvel") {
                return Error::make("seccion desconocida en orvel.ini");
            }
            inSection = true;
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || !inSection) return Error::make(kDuplicate);
        std::string key = base::asciiLower(base::trimSpace(line.substr(0, eq)));
        std::string_view value = base::trimSpace(line.substr(eq + 1));
        if (!seen.insert(key).second) return Error::make(kDuplicate);
        std::string* slot = field(out, key);
        if (!slot) return base::errorf("clave desconocida %q", key);
        *slot = std::string(value);
    }

    if (!ipv4(out.IP)) return Error::make("server_ip exige IPv4 literal canonica, sin puerto");
    if (!out.Mode.empty() && out.Mode != "fixture" && out.Mode != "grant" && out.Mode != "account") {
        return Error::make("mode exige fixture, grant o account");
    }
    bool identityByService = out.Mode == "grant" || out.Mode == "account";
    if (identityByService) {
        if (seen.contains("sesskey") || out.MAC != "0") return Error::make("mode=grant exige SIN sesskey y mac=0");
        out.Sesskey.clear();
    } else if (!canonicalDecimal(out.Sesskey, 1, 2147483647)) {
        return Error::make("sesskey exige entero 1..2147483647");
    }
    if (!canonicalDecimal(out.MAC, 0, 9223372036854775807ULL)) {
        return Error::make("mac exige entero 0..9223372036854775807");
    }
    if (out.Mode == "account") return validateService(out);
    for (const char* k : {"service_url", "spki_sha256", "trust", "legacy_spki_sha256"}) {
        if (seen.contains(k)) return Error::make("servicio TLS exige mode=account");
    }
    return Error();
}

base::Result<std::string> readSettingsFile(const base::Path& folder) {
    constexpr std::uint64_t kSettingsLimit = 1 << 20;
    return base::readFileLimited(folder / "orvel.ini", kSettingsLimit);
}

}  // namespace launcher
