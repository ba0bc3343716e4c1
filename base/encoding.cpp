#include "base/encoding.h"

#include <array>

#include "base/format.h"

namespace base {

const Error errBadHex = Error::make("hexadecimal invalido");
const Error errBadBase64 = Error::make("base64 invalido");

namespace {
constexpr const char* kHex = "0123456789abcdef";
constexpr const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string hexEncode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

Result<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return fail(errorf("%w: longitud impar", errBadHex));
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail(errorf("%w: byte %d", errBadHex, hi < 0 ? 2 * i : 2 * i + 1));
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

Result<Bytes> hexDecodeSize(std::string_view text, std::size_t size) {
    auto bytes = hexDecode(text);
    if (bytes && bytes->size() != size) return fail(errorf("%w: se esperaban %d bytes", errBadHex, size));
    return bytes;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

namespace {

// Symbol values; kPad for '=', kBreak for CR and LF, kBad for the rest.
constexpr std::uint8_t kBad = 0xFF, kPad = 0xFE, kBreak = 0xFD;
constexpr std::array<std::uint8_t, 256> kB64Table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(kBad);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::uint8_t>(i);
    t['='] = kPad;
    t['\r'] = kBreak;
    t['\n'] = kBreak;
    return t;
}();

// Decodes text into out, which has room for text.size() / 4 * 3 bytes;
// returns how many were written.
Result<std::size_t> base64Run(std::string_view text, Base64Options options, std::uint8_t* out) {
    std::uint8_t* const begin = out;
    std::uint32_t quad[4];
    int have = 0;  // symbols in the current group
    int pads = 0;  // '=' seen
    bool ended = false;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t v = kB64Table[static_cast<unsigned char>(text[i])];
        if (v < 64 && pads == 0 && !ended) {
            quad[have++] = v;
        } else if (v == kBreak && options.skipLineBreaks) {
            continue;
        } else if (ended) {
            return fail(errorf("%w: datos tras el final en el byte %d", errBadBase64, i));
        } else if (v == kPad) {
            // padding only in the last two places of a group
            if (have < 2) return fail(errorf("%w: relleno fuera de lugar en el byte %d", errBadBase64, i));
            ++pads;
            quad[have++] = 0;
        } else {
            return fail(errorf("%w: byte %d", errBadBase64, i));
        }
        if (have == 4) {
            std::uint32_t w = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
            if (pads == 2 && (quad[1] & 0x0F) != 0) return fail(errorf("%w: bits sobrantes no nulos", errBadBase64));
            if (pads == 1 && (quad[2] & 0x03) != 0) return fail(errorf("%w: bits sobrantes no nulos", errBadBase64));
            *out++ = static_cast<std::uint8_t>(w >> 16);
            if (pads < 2) *out++ = static_cast<std::uint8_t>(w >> 8);
            if (pads < 1) *out++ = static_cast<std::uint8_t>(w);
            ended = pads > 0;
            have = 0;
        }
    }
    if (have != 0) return fail(errorf("%w: longitud incompleta", errBadBase64));
    return static_cast<std::size_t>(out - begin);
}

}  // namespace

Result<Bytes> base64Decode(std::string_view text, Base64Options options) {
    Bytes out(text.size() / 4 * 3);
    auto n = base64Run(text, options, out.data());
    if (!n) return fail(n.error());
    out.resize(*n);
    return out;
}

Error base64DecodeAppend(std::string_view text, std::string& out, Base64Options options) {
    const std::size_t start = out.size();
    out.resize(start + text.size() / 4 * 3);
    auto n = base64Run(text, options, reinterpret_cast<std::uint8_t*>(out.data() + start));
    out.resize(n ? start + *n : start);
    return n ? Error() : n.error();
}

}  // namespace base
