// Secrets (passwords, device keys, grants) live in buffers that are zeroed
// when they are no longer needed and never grow by reallocation, so no copy
// of the secret is left behind in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::span<char> bytes);
void wipe(std::string& s);  // zeroes the contents, then clears

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    SecretBytes(std::span<const std::uint8_t> bytes);
    static SecretBytes fromText(std::string_view text);
    ~SecretBytes();

    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

    // Zeroes and releases the buffer now.
    void wipe();

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// The UTF-8 of UTF-16 text that may hold a secret (a message from the page
// with a password), written straight into a wiped buffer of the worst-case
// size, 3 bytes a unit, so the conversion never grows and leaves no partial
// copy behind; the bytes then move to a wiped buffer of their exact size.
// Unpaired surrogates become U+FFFD.
SecretBytes secretUtf8(std::u16string_view text);

}  // namespace base
