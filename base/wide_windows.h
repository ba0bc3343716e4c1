// UTF-8 <-> UTF-16 at the Win32 boundary (Windows builds only).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.h"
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

// A wide copy of a secret (a command line carrying a grant), converted
// straight into a buffer of its own and zeroed when it goes away: no other
// copy is left behind in freed memory. NUL-terminated for Win32 calls.
class SecretWide {
public:
    explicit SecretWide(std::string_view s) : data_(std::make_unique<wchar_t[]>(s.size() + 1)), capacity_(s.size() + 1) {
        size_ = utf8ToUtf16Into(s, std::span<char16_t>(reinterpret_cast<char16_t*>(data_.get()), s.size()));
        data_[size_] = L'\0';
    }
    ~SecretWide() { wipe(); }
    SecretWide(const SecretWide&) = delete;
    SecretWide& operator=(const SecretWide&) = delete;

    const wchar_t* c_str() const { return data_.get(); }
    std::wstring_view view() const { return {data_.get(), size_}; }
    // Zeroes the whole buffer in place; it stays allocated until destruction.
    void wipe() {
        if (data_) base::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data_.get()), bytes()));
        size_ = 0;
    }

private:
    std::size_t bytes() const { return capacity_ * sizeof(wchar_t); }

    std::unique_ptr<wchar_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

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
