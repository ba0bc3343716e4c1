#include "launcher/account/device_store.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/durable_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "launcher/entry/build_settings.h"
#include "orvelplan/store/fs.h"

namespace launcher {

const base::Error errDeviceFolderMissing =
    base::Error::make("LOCALAPPDATA no disponible para guardar la clave protegida");
const base::Error errForgetKeyFile = base::Error::make("no se pudo borrar la clave protegida");

namespace {

// Largest file read: one byte past what OpenDevice accepts, so that it sees
// and refuses an oversized file itself.
constexpr std::uint64_t kReadLimit = 16385;

// The one storage text, still carrying the cause for a closer look.
base::Error storageError(const base::Error& cause) {
    if (!cause || cause.sameAs(base::errCredentialUnreadable)) return base::errCredentialUnreadable;
    return base::Error::wrapping(base::errCredentialUnreadable.text(), {base::errCredentialUnreadable, cause});
}

base::Result<base::Path> deviceFolder(const base::Error& missing) {
    std::string root = base::getEnv("LOCALAPPDATA");
    if (root.empty()) return base::fail(missing);
    return base::pathFromText(root) / "Vuro";
}

// The version-1 file is named after the legacy pin when there is one.
config legacyPinConfig(const config& c) {
    config v1 = c;
    if (!c.LegacySPKI.empty()) v1.SPKI = c.LegacySPKI;
    return v1;
}

// Removes a file; a missing one is fine.
base::Error removeIfPresent(const base::Path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return base::Error::wrapping(base::format("remove %s: %s", base::pathText(path), ec.message()),
                                     base::errPermission);
    }
    return base::Error();
}

// File content, wiped when dropped; present is false when there is no file.
struct fileBytes {
    bool present = false;
    std::string bytes;

    fileBytes() = default;
    fileBytes(fileBytes&&) = default;
    fileBytes& operator=(fileBytes&&) = delete;
    ~fileBytes() { base::wipe(bytes); }
    std::span<const std::uint8_t> span() const {
        return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    }
};

base::Result<fileBytes> readIfPresent(const base::Path& path) {
    fileBytes out;
    auto read = base::readFileLimited(path, kReadLimit);
    if (!read) {
        if (read.error().is(base::errNotFound)) return out;
        return base::fail(storageError(read.error()));
    }
    out.present = true;
    out.bytes = std::move(*read);
    base::wipe(*read);
    return out;
}

base::Error writeRecord(const base::Path& target, std::span<const std::uint8_t> record) {
    base::Path folder = target.parent_path();
    if (auto err = base::createFoldersDurably(folder, 0700)) return err;
    // Opened only to refuse a folder that is a link or reparse point, and on
    // Windows to hold it (no delete sharing) until the record is in place.
    auto dir = orvelplan::RootedDir::open(folder);
    if (!dir) return dir.error();
    auto suffix = orvelplan::randomHex(8);
    if (!suffix) return suffix.error();
    std::string_view text(reinterpret_cast<const char*>(record.data()), record.size());
    return base::writeFileDurably(target, text, ".device-" + *suffix, 0600);
}

}  // namespace

base::Result<base::Path> devicePath(const config& c) {
    auto folder = deviceFolder(base::errCredentialUnreadable);
    if (!folder) return base::fail(folder.error());
    return *folder / ("v2-" + Scope(c.ServiceURL) + ".dpapi");
}

base::Result<accountKeyFile> accountLocation(const config& c) {
    auto folder = deviceFolder(errDeviceFolderMissing);
    if (!folder) return base::fail(folder.error());
    orvelplan::Sha256 h;
    h.update(c.ServiceURL);
    h.update(std::string_view("\0", 1));
    h.update(c.SPKI);
    accountKeyFile out;
    out.entropy = h.finish();
    out.path = *folder / (base::hexEncode(out.entropy) + ".dpapi");
    return out;
}

base::Error saveDevice(std::span<const std::uint8_t> key, std::string_view username, const config& c,
                       const ProtectFunc& protect) {
    auto sealed = SealDevice(key, username, c.ServiceURL, true, protect);
    if (!sealed) return storageError(sealed.error());
    auto path = devicePath(c);
    if (!path) return path.error();
    base::Error err = writeRecord(*path, sealed->span());
    sealed->wipe();
    return err ? storageError(err) : base::Error();
}

base::Result<storedDevice> storedAccount(const config& c, const ProtectFunc& protect) {
    auto path = devicePath(c);
    if (!path) return base::fail(path.error());
    auto current = readIfPresent(*path);
    if (!current) return base::fail(current.error());
    if (current->present) {
        auto opened = OpenDevice(current->span(), c.ServiceURL, std::nullopt, protect);
        if (!opened) return base::fail(storageError(opened.error()));
        if (!deviceKeyValid(opened->key.view())) return base::fail(base::errCredentialUnreadable);
        return storedDevice{std::move(opened->key), std::move(opened->username)};
    }

    // No version-2 file: carry a version-1 key file over, without user name.
    auto v1 = accountLocation(legacyPinConfig(c));
    if (!v1) return base::fail(storageError(v1.error()));
    auto old = readIfPresent(v1->path);
    if (!old) return base::fail(old.error());
    if (!old->present) return base::fail(base::errNeedCredentials);
    auto opened = OpenDevice(old->span(), c.ServiceURL, std::span<const std::uint8_t>(v1->entropy), protect);
    if (!opened) return base::fail(storageError(opened.error()));
    if (!deviceKeyValid(opened->key.view())) return base::fail(base::errCredentialUnreadable);
    if (auto err = saveDevice(opened->key.span(), "", c, protect)) {
        opened->key.wipe();
        return base::fail(err);
    }
    return storedDevice{std::move(opened->key), std::string()};
}

base::Error forgetAccountV1(const config& c) {
    auto v1 = accountLocation(legacyPinConfig(c));
    if (!v1) return v1.error();
    if (auto err = removeIfPresent(v1->path)) {
        return base::Error::wrapping(errForgetKeyFile.text(), {errForgetKeyFile, err});
    }
    return base::Error();
}

base::Error forgetAccount(const config& c) {
    auto path = devicePath(c);
    if (!path) return path.error();
    if (auto err = forgetAccountV1(c)) return storageError(err);
    if (auto err = removeIfPresent(*path)) return storageError(err);
    return base::Error();
}

base::Error forgetAccess(std::string_view origin, const config& c) {
    base::Error err = forgetAccount(c);
    if (err) {
        base::logf("acceso olvido_error origen=%s", origin);
    } else {
        base::logf("acceso olvidado origen=%s", origin);
    }
    return err;
}

base::Error forgetRejectedAccess(const base::Error& err, const config& c) {
    if (!err.is(base::errBadCredentials)) return base::Error();
    return forgetAccess("rechazo", c);
}

base::Error applyDevicePreference(std::span<const std::uint8_t> key, std::string_view username, bool remember,
                                  const config& c, const ProtectFunc& protect) {
    if (remember) return saveDevice(key, username, c, protect);
    return forgetAccount(c);
}

base::Result<base::SecretBytes> enrollDevice(const base::Context& ctx, std::string_view username,
                                             std::string_view password, bool remember, const config& c,
                                             const ProtectFunc& protect, const enrollRequestFunc& enroll) {
    const char* choice = remember ? "si" : "no";
    base::logf("acceso recordar=%s", choice);
    auto clean = CleanCredentials(username, password);
    if (!clean) return base::fail(base::errBadCredentials);
    if (!enroll) return base::fail(base::errBadCredentials);

    std::array<accountField, 3> body{
        accountField{.name = "username", .text = clean->username},
        accountField{.name = "password", .text = clean->password.view()},
        accountField{.name = "launcher_version", .number = launcherBuild(), .isNumber = true},
    };
    auto key = enroll(ctx, "/v1/enroll", body, true, c);
    clean->password.wipe();
    if (!key) return base::fail(key.error());

    if (auto err = applyDevicePreference(key->span(), clean->username, remember, c, protect)) {
        base::logf("acceso recordar=%s persistencia=error", choice);
        key->wipe();
        return base::fail(err);
    }
    return std::move(*key);
}

}  // namespace launcher
