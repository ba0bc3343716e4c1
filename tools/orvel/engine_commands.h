// The engine driven headless: first installation and update, verification,
// rollback. The tool is not the launcher, so a release that replaces Vuro.exe
// is activated directly: nothing of it runs while the tool works.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "orvelplan/net/transport.h"
#include "orvelplan/store/installer.h"

namespace orvel {

struct EngineOptions {
    base::Path dir;
    std::string publicKeyHex;
    std::string releaseURL;            // install only
    std::vector<std::string> origins;  // empty: see openEngine
    std::string caFile;                // an extra trusted root for this run
    // Replaces the engine's HTTPS client (tests reach their own servers).
    std::shared_ptr<orvelplan::HTTPDoer> http;
    bool terminal = false;  // progress redrawn in place
};

// Splits "a,b , c" into trimmed, non-empty entries.
[[nodiscard]] std::vector<std::string> splitList(std::string_view list);

// "https://host[:port]" of a URL, as the engine compares origins.
[[nodiscard]] base::Result<std::string> originOf(std::string_view url);

// Origins of every file URL in the catalogs the folder stores (those that
// verify with key): what a verification or rollback may need to accept.
[[nodiscard]] std::vector<std::string> storedOrigins(const base::Path& dir, const orvelplan::PublicKey& key);

// Opens the engine on dir. Origins: the given ones; else, with a release
// URL, its origin; else those of the stored catalogs.
[[nodiscard]] base::Result<orvelplan::Installer> openEngine(const EngineOptions& options);

// "updater trusted=%d verified=%d hash_bytes=%d cache_hits=%d"
[[nodiscard]] std::string counterLine(const orvelplan::Installer& in);

// Recover, InstallFromOrigin, then the slot update and its activation.
[[nodiscard]] base::Error runInstall(const EngineOptions& options, std::ostream& out, std::ostream& err);
// Full verification of the active release; prints the verification line.
[[nodiscard]] base::Error runVerify(const EngineOptions& options, std::ostream& out, std::ostream& err);
// Back to the previous release.
[[nodiscard]] base::Error runRollback(const EngineOptions& options, std::ostream& out, std::ostream& err);

}  // namespace orvel
