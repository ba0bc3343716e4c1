// UTF-8 <-> UTF-16 at the Win32 boundary (Windows builds only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace base {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline std::optional<std::wstring> wide(std::string_view s) {
    auto u = utf8ToUtf16(s);
    if (!u) return std::nullopt;
    return std::wstring(reinterpret_cast<const wchar_t*>(u->data()), u->size());
}

// Invalid bytes become U+FFFD: for texts shown to the player, where
// something readable beats nothing.
inline std::wstring wideLossy(std::string_view s) {
    std::wstring out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        char32_t cp = decodeUtf8(s, i, len);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
        i += len;
    }
    return out;
}

// Lossy only for unpaired surrogates, which become U+FFFD.
inline std::string narrow(std::wstring_view s) {
    auto u = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
    if (u) return *u;
    std::string out;
    for (wchar_t c : s) {
        bool surrogate = c >= 0xD800 && c <= 0xDFFF;
        appendUtf8(out, surrogate ? 0xFFFD : static_cast<char32_t>(c));
    }
    return out;
}

}  // namespace base
