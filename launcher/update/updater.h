// How the launcher opens the update engine: the build's key, catalog URL and
// origins, the managed-path policy, and the file-verification flag of the
// --verify-files command. Every launcher-side user of the engine (start-up
// update, lock helper, maintenance commands) opens it through here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "orvelplan/store/install_lock.h"
#include "orvelplan/store/installer.h"

namespace launcher {

// "actualizador sin origen/clave publica de compilacion"
extern const base::Error errUpdaterUnconfigured;

// What the engine is opened with. The launcher's own come from its build
// settings (launcherUpdaterSettings); tests make theirs for a loopback origin.
struct updaterSettings {
    std::string publicKeyHex;     // 64 hex digits; empty in a build that does not update
    std::string releaseURL;       // the signed catalog on the update origin
    std::string origins;          // allowed origins separated by bare commas
    std::int64_t build = 0;       // compared with a catalog's min_launcher
    orvelplan::OpenOptions open;  // tests trust their own CA here
    // Copied into the engine's FullVerification at opening.
    std::function<bool()> fullVerification = [] { return false; };
};

// The build's own settings; fullVerification reads fullVerificationMode().
updaterSettings launcherUpdaterSettings();

// The managed-path policy handed to the engine as its Allow.
bool managedPath(std::string_view rel);

// Opens the engine of the installation in folder with the settings: a key
// that is not 32 bytes of hex or an empty catalog URL is
// errUpdaterUnconfigured; the origin list is split at every comma with no
// trimming (so a space after a comma makes the origin, and the opening, fail).
[[nodiscard]] base::Result<orvelplan::Installer> openUpdater(const base::Path& folder, const updaterSettings& settings);

// "updater trusted=%d verified=%d hash_bytes=%d cache_hits=%d"
std::string updateMeasurementsLine(const orvelplan::Installer& in);
// That line, to the shared logger.
void logUpdateMeasurements(const orvelplan::Installer& in);

// The outside operations the orchestration needs, injected so that the
// portable tests run it against fakes and real loopback origins alike.
struct updateOps {
    updaterSettings settings;
    // The game and its client component must not run from root.
    std::function<base::Error(const base::Path& root)> checkClosed;
    // The installation lock (orvelplan::installLock unless a test says otherwise).
    std::function<base::Result<orvelplan::InstallLock>(const base::Path& root)> installLock =
        [](const base::Path& root) { return orvelplan::installLock(root); };
    // Starts the self-replacement helper ("--apply" with a plan id, or
    // "--recover" with an empty one) without waiting for it.
    std::function<base::Error(const base::Path& root, std::string_view planID, std::string_view mode)> startHelper;
};

}  // namespace launcher
