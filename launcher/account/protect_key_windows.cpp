#include "launcher/account/protect_key.h"

// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include <limits>

#include "base/format.h"
#include "base/fs.h"

namespace launcher {
namespace {

// The system's output buffer, zeroed before LocalFree gives it back.
struct LocalBlob {
    DATA_BLOB blob{0, nullptr};
    ~LocalBlob() {
        if (blob.pbData) {
            base::wipe(std::span<std::uint8_t>(blob.pbData, blob.cbData));
            LocalFree(blob.pbData);
        }
    }
};

DATA_BLOB blobOf(std::span<const std::uint8_t> bytes) {
    // DPAPI takes non-const pointers but only reads its inputs.
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), bytes.empty() ? nullptr : const_cast<BYTE*>(bytes.data())};
}

}  // namespace

base::Result<base::SecretBytes> protectKey(std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy,
                                           bool unprotect) {
    const char* op = unprotect ? "CryptUnprotectData" : "CryptProtectData";
    if (data.size() > std::numeric_limits<DWORD>::max() || entropy.size() > std::numeric_limits<DWORD>::max()) {
        return base::fail(base::errorf("no se pudo proteger/abrir la clave con DPAPI (%w); usa --forget-account",
                                       base::systemError(op, ERROR_INVALID_PARAMETER)));
    }
    DATA_BLOB in = blobOf(data);
    DATA_BLOB extra = blobOf(entropy);
    LocalBlob out;
    constexpr DWORD kNoUserInterface = CRYPTPROTECT_UI_FORBIDDEN;  // 1
    BOOL ok = unprotect ? CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, kNoUserInterface, &out.blob)
                        : CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, kNoUserInterface, &out.blob);
    if (!ok) {
        return base::fail(base::errorf("no se pudo proteger/abrir la clave con DPAPI (%w); usa --forget-account",
                                       base::lastSystemError(op)));
    }
    return base::SecretBytes(std::span<const std::uint8_t>(out.blob.pbData, out.blob.cbData));
}

}  // namespace launcher
