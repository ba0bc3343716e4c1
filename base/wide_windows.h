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
    std::u16string u = utf8ToUtf16Lossy(s);
    return std::wstring(reinterpret_cast<const wchar_t*>(u.data()), u.size());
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
