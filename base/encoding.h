// Strict hexadecimal and base64. Decoders refuse anything that is not the
// one canonical spelling of some bytes (except letter case in hex, and line
// breaks in base64 where the caller allows them).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

extern const Error errBadHex;
extern const Error errBadBase64;

using Bytes = std::vector<std::uint8_t>;

std::string hexEncode(std::span<const std::uint8_t> bytes);  // lower case
inline std::string hexEncode(std::string_view bytes) {
    return hexEncode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Either letter case; an even number of digits.
Result<Bytes> hexDecode(std::string_view text);
// As hexDecode, and the result must be exactly size bytes.
Result<Bytes> hexDecodeSize(std::string_view text, std::size_t size);

std::string base64Encode(std::span<const std::uint8_t> bytes);  // standard alphabet, padded
inline std::string base64Encode(std::string_view bytes) {
    return base64Encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct Base64Options {
    bool skipLineBreaks = false;  // CR and LF anywhere are ignored
};
// Standard alphabet, padding required, unused bits of the last group zero.
Result<Bytes> base64Decode(std::string_view text, Base64Options options = {});
// The same, appending the bytes to out (which is left as it was on error), so
// a caller can decode behind a prefix without a second copy.
[[nodiscard]] Error base64DecodeAppend(std::string_view text, std::string& out, Base64Options options = {});

}  // namespace base
