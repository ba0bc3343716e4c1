// The maintenance commands of Vuro.exe that act on the installed game
// through the update engine: --verify-files re-hashes every file of the
// active release, --rollback returns to the previous release, and
// --check-catalog-games checks a signed catalog against this build and a game
// folder before it is published. The window's verify action shares the full
// verification.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "launcher/update/updater.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/store/installer.h"

namespace launcher {

// Receives printed text exactly as it is to be written (line feeds included).
using textWriter = std::function<void(std::string_view text)>;

// Starts the self-replacement helper ("--apply" with a plan id) without
// waiting for it.
using helperStarter =
    std::function<base::Error(const base::Path& root, std::string_view planID, std::string_view mode)>;

// "sequence=%d digest=%s hash_bytes=%d cache_hits=%d trusted=%d verified=%d"
std::string verifyCountersLine(const orvelplan::Anchor& anchor, const orvelplan::InstallerCounters& counters);

// Hashes every file of the active release of root again, trusting no
// recorded measurement. Refused while the game runs (ops.checkClosed, asked
// before anything is read) and while a transaction is open; no active
// release is base::errUpdateFailed. Without progress (the command line) the
// counters line and, on failure, the error's text are written to out. The
// counters are logged in every case that reached the verification, and
// copied to counters when given.
[[nodiscard]] base::Error verifyActiveFiles(const base::Context& ctx, const base::Path& root,
                                            const orvelplan::FileCountProgress& progress, const updateOps& ops,
                                            const textWriter& out = {},
                                            orvelplan::InstallerCounters* counters = nullptr);

// The --verify-files command: verifyActiveFiles under the installation lock,
// printing to out.
[[nodiscard]] base::Error verifyInstalledFiles(const base::Path& root, const updateOps& ops, const textWriter& out);

// The --rollback command: prepares the change back to the previous release
// under the installation lock and with the game closed (asked before and
// after the preparation), then activates it, or hands it to the helper
// (ops.startHelper with "--apply") when the launcher's own executable
// changes; the helper's start is returned at once.
[[nodiscard]] base::Error rollbackInstalledFiles(const base::Path& root, const updateOps& ops);

// The launcher's entry in a catalog: the digest of the last file whose path
// is Vuro.exe in any letter case; empty when there is none.
std::string catalogLauncherDigest(const orvelplan::Manifest& manifest);

// The --check-catalog-games command: the catalog at catalogPath must verify
// with the key at now (Unix seconds), be made for exactly this build, list
// the running executable (executablePath) with its digest, and list the game
// client and mod library that gameFolder holds. Takes no lock: it only reads.
[[nodiscard]] base::Error checkPublicationCatalog(const base::Path& executablePath, const base::Path& catalogPath,
                                                  const base::Path& gameFolder, std::string_view publicKeyHex,
                                                  std::int64_t build, std::int64_t now);

// The same with the build's key and number at the present time.
[[nodiscard]] base::Error checkPublicationCatalog(const base::Path& executablePath, std::string_view catalogPath,
                                                  std::string_view gameFolder);

// Win32 only (maintenance_windows.cpp): the commands with the build's
// settings, the real closed-game check, and output to standard output.

[[nodiscard]] base::Error verifyInstalledFiles(const base::Path& root);
// startHelper is the launcher's helper start (the self-replacement).
[[nodiscard]] base::Error rollbackInstalledFiles(const base::Path& root, const helperStarter& startHelper);

}  // namespace launcher
