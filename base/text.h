// Small text helpers shared by every layer: Unicode-aware trimming and
// splitting, Go-compatible quoting for log and error texts, UTF-8/UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len.
// Invalid or truncated sequences give U+FFFD with len 1.
char32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& len);
bool validUtf8(std::string_view s);
// Writes the UTF-8 of cp at out (room for 4 bytes); returns the bytes written.
std::size_t putUtf8(std::uint8_t* out, char32_t cp);
void appendUtf8(std::string& out, char32_t cp);
// Number of code points (an invalid byte counts as one).
std::size_t codePoints(std::string_view s);
// The first n code points of s (invalid bytes count as one and are kept).
std::string_view firstCodePoints(std::string_view s, std::size_t n);

bool isUnicodeSpace(char32_t cp);
std::string_view trimSpace(std::string_view s);
// Splits at runs of white space; no empty pieces.
std::vector<std::string_view> fields(std::string_view s);

// A decimal 64-bit integer with an optional sign (leading zeros allowed);
// nullopt on anything else or on overflow.
std::optional<long long> parseInt64(std::string_view s);

std::string asciiLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Double-quoted with escapes for quotes, backslashes, control characters and
// invalid UTF-8, so a value in a message cannot break the line it sits in.
std::string quote(std::string_view s);

// UTF-16 conversions used at the Windows boundary; nullopt on invalid input.
std::optional<std::u16string> utf8ToUtf16(std::string_view s);
// Invalid bytes become U+FFFD.
std::u16string utf8ToUtf16Lossy(std::string_view s);
// The same conversion into a buffer the caller owns, which must hold
// s.size() units (never more are needed; a smaller buffer gets nothing and
// 0 is returned); returns the units written. Nothing
// is allocated, so a secret converted this way leaves no copy behind.
std::size_t utf8ToUtf16Into(std::string_view s, std::span<char16_t> out);
std::optional<std::string> utf16ToUtf8(std::u16string_view s);

}  // namespace base
