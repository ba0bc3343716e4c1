#include "base/secret.h"

#include <cstring>

#include "base/text.h"

namespace base {
namespace {
// Calling memset through a volatile pointer keeps the store from being
// removed as dead.
void* (*volatile memsetFn)(void*, int, std::size_t) = std::memset;

bool highSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

bool lowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
}  // namespace

void wipe(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) memsetFn(bytes.data(), 0, bytes.size());
}

void wipe(std::span<char> bytes) {
    if (!bytes.empty()) memsetFn(bytes.data(), 0, bytes.size());
}

void wipe(std::string& s) {
    // wipe the whole capacity: earlier, longer contents may still sit there
    s.resize(s.capacity());
    wipe(std::span<char>(s.data(), s.size()));
    s.clear();
}

SecretBytes::SecretBytes(std::size_t size) : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
    if (size_) std::memcpy(data_.get(), bytes.data(), size_);
}

SecretBytes SecretBytes::fromText(std::string_view text) {
    return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
    other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

void SecretBytes::wipe() {
    if (data_) base::wipe(std::span<std::uint8_t>(data_.get(), size_));
    data_.reset();
    size_ = 0;
}

SecretBytes secretUtf8(std::u16string_view text) {
    // A unit gives at most 3 bytes: a BMP character (or U+FFFD for an
    // unpaired surrogate) up to 3, a surrogate pair 4 for its two units.
    SecretBytes worst(text.size() * 3);
    std::size_t at = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (highSurrogate(text[i]) && i + 1 < text.size() && lowSurrogate(text[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (highSurrogate(text[i]) || lowSurrogate(text[i])) {
            cp = 0xFFFD;
        }
        at += putUtf8(worst.data() + at, cp);
    }
    return SecretBytes(worst.span().first(at));
}

}  // namespace base
