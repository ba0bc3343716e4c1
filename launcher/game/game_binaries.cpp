#include "launcher/game/game_binaries.h"

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/store/fs.h"

namespace launcher {
namespace {

bool sameFold(std::string_view a, std::string_view b) {
    return base::asciiLower(a) == base::asciiLower(b);
}

std::string upperHex(const orvelplan::Digest& d) {
    std::string hex = base::hexEncode(std::span<const std::uint8_t>(d.data(), d.size()));
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return hex;
}

// Streams the file through SHA-256: the client can be large and is hashed on
// every start.
base::Result<orvelplan::Digest> hashFile(const base::Path& folder, std::string_view name) {
    auto root = orvelplan::RootedDir::open(folder);
    if (!root) return base::fail(root.error());
    auto file = root->openRead(name);
    if (!file) return base::fail(file.error());
    orvelplan::Sha256 hasher;
    std::string buf(1 << 20, '\0');
    for (;;) {
        auto n = file->read(std::span<char>(buf.data(), buf.size()));
        if (!n) return base::fail(n.error());
        if (*n == 0) break;
        hasher.update(std::string_view(buf.data(), *n));
    }
    if (base::Error err = file->close()) return base::fail(err);
    return hasher.finish();
}

}  // namespace

base::Error gameFileError::error() const {
    if (digest.empty()) {
        return base::Error::wrapping(
            base::format("%v: falta %s; extraer TODO el paquete", base::errMissingGameFiles, name),
            {base::errMissingGameFiles, base::errGameFile});
    }
    return base::Error::wrapping(base::format("%s SHA inesperado: %s", name, digest), {base::errGameFile});
}

base::Result<std::string> verifyGameFile(const base::Path& folder, std::string_view name, std::string_view expected) {
    auto digest = hashFile(folder, name);
    if (!digest) {
        if (!digest.error().is(base::errNotFound)) return base::fail(digest.error());
        if (name == kGameClientName) return base::fail(base::errMissingGameFiles);
        return base::fail(gameFileError{std::string(name), {}}.error());
    }
    std::string actual = upperHex(*digest);
    if (!sameFold(actual, expected)) return base::fail(gameFileError{std::string(name), actual}.error());
    return actual;
}

base::Result<gameBinaryHashes> catalogGameHashes(const orvelplan::Manifest& manifest) {
    gameBinaryHashes out;
    for (const orvelplan::File& f : manifest.files) {
        if (sameFold(f.path, kGameClientName)) out.game = f.sha256;
        if (sameFold(f.path, kGameModsName)) out.mods = f.sha256;
    }
    if (out.game.empty() || out.mods.empty()) {
        return base::fail(base::errorf("%w: faltan las rutas %s o %s en el catalogo firmado", base::errUpdateFailed,
                                       kGameClientName, kGameModsName));
    }
    return out;
}

base::Error verifyGameBinaries(const base::Path& folder, std::string_view game, std::string_view mods) {
    auto client = verifyGameFile(folder, kGameClientName, game);
    if (!client) return client.error();
    base::logf("cliente SHA256=%s OK", *client);
    if (mods.empty()) return base::Error();
    auto library = verifyGameFile(folder, kGameModsName, mods);
    if (!library) return library.error();
    base::logf("qxmods.dll SHA256=%s OK", *library);
    return base::Error();
}

}  // namespace launcher
