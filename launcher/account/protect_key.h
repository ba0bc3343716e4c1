// The device key's protection by the Windows data-protection API for the
// current user. Defined only in the Windows build (protect_key_windows.cpp);
// portable code takes it as a ProtectFunc.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/secret.h"

namespace launcher {

// CryptProtectData, or CryptUnprotectData when unprotect is set, with no user
// interface and optional entropy (empty: none).
[[nodiscard]] base::Result<base::SecretBytes> protectKey(std::span<const std::uint8_t> data,
                                                         std::span<const std::uint8_t> entropy, bool unprotect);

}  // namespace launcher
