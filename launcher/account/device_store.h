// The remembered device: the sealed device key in LOCALAPPDATA\Vuro, one
// version-2 file per account service ("v2-<scope>.dpapi"), the older
// version-1 key file that is still read and migrated, and the sign-in flows
// that enrol, remember and forget a device. Portable: the protect operation
// is handed in (protectKey, over DPAPI, in the Windows build; a fake in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/secret.h"
#include "launcher/account/account_client.h"
#include "launcher/account/device_seal.h"
#include "launcher/account/protect_key.h"
#include "launcher/entry/config.h"
#include "orvelplan/catalog/crypto.h"

namespace launcher {

// "LOCALAPPDATA no disponible para guardar la clave protegida"
extern const base::Error errDeviceFolderMissing;
// "no se pudo borrar la clave protegida"
extern const base::Error errForgetKeyFile;

// The account service request that enrolDevice makes (accountRequest outside tests).
using enrollRequestFunc = std::function<base::Result<base::SecretBytes>(
    const base::Context& ctx, std::string_view path, std::span<const accountField> body, bool enroll, const config& c)>;

// LOCALAPPDATA\Vuro\v2-<Scope(ServiceURL)>.dpapi; the storage error when
// LOCALAPPDATA is empty.
[[nodiscard]] base::Result<base::Path> devicePath(const config& c);

struct accountKeyFile {
    base::Path path;            // LOCALAPPDATA\Vuro\<hex digest>.dpapi
    orvelplan::Digest entropy;  // the same digest, given to DPAPI
};
// The version-1 key file of ServiceURL and the pin in c.SPKI, as passed in:
// SHA-256 over the URL, one zero byte and the pin. errDeviceFolderMissing when
// LOCALAPPDATA is empty. (Callers pass LegacySPKI in SPKI when it is set.)
[[nodiscard]] base::Result<accountKeyFile> accountLocation(const config& c);

// Seals key (with username when not empty) and replaces the version-2 file
// with it atomically. Every failure is the storage error.
[[nodiscard]] base::Error saveDevice(std::span<const std::uint8_t> key, std::string_view username, const config& c,
                                     const ProtectFunc& protect = protectKey);

struct storedDevice {
    base::SecretBytes key;
    std::string username;  // empty when the file carries none
};
// The remembered device key: from the version-2 file, or migrated from a
// version-1 file (which stays in place) into a version-2 file without user
// name. base::errNeedCredentials when neither exists; other failures are the
// storage error (or the failure to save the migrated file).
[[nodiscard]] base::Result<storedDevice> storedAccount(const config& c,
                                                       const ProtectFunc& protect = protectKey);

// Removes the version-1 and version-2 files; missing files are fine. Every
// failure is the storage error.
[[nodiscard]] base::Error forgetAccount(const config& c);
// Removes the version-1 key file; a missing one is fine. errDeviceFolderMissing
// or errForgetKeyFile.
[[nodiscard]] base::Error forgetAccountV1(const config& c);
// forgetAccount with a log line naming origin.
[[nodiscard]] base::Error forgetAccess(std::string_view origin, const config& c);
// Forgets the device only when err is (or wraps) base::errBadCredentials.
[[nodiscard]] base::Error forgetRejectedAccess(const base::Error& err, const config& c);
// remember: saveDevice; otherwise forgetAccount.
[[nodiscard]] base::Error applyDevicePreference(std::span<const std::uint8_t> key, std::string_view username,
                                                bool remember, const config& c,
                                                const ProtectFunc& protect = protectKey);

// Signs in with user name and password, enrols this device and remembers it
// (or forgets any remembered one). Returns the device key for this start.
[[nodiscard]] base::Result<base::SecretBytes> enrollDevice(const base::Context& ctx, std::string_view username,
                                                           std::string_view password, bool remember, const config& c,
                                                           const ProtectFunc& protect = protectKey,
                                                           const enrollRequestFunc& enroll = accountRequest);

}  // namespace launcher
