#include "launcher/update/updater.h"

#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "launcher/entry/build_settings.h"
#include "launcher/entry/entry.h"
#include "orvelplan/store/paths.h"

namespace launcher {

const base::Error errUpdaterUnconfigured = base::Error::make("actualizador sin origen/clave publica de compilacion");

updaterSettings launcherUpdaterSettings() {
    const BuildSettings& b = buildSettings();
    updaterSettings s;
    s.publicKeyHex = std::string(b.updatePublicKeyHex);
    s.releaseURL = std::string(b.updateReleaseURL);
    s.origins = std::string(b.updateOrigins);
    s.build = launcherBuild();
    s.fullVerification = [] { return fullVerificationMode(); };
    return s;
}

bool managedPath(std::string_view rel) {
    return orvelplan::SafePath(rel);
}

base::Result<orvelplan::Installer> openUpdater(const base::Path& folder, const updaterSettings& settings) {
    auto key = base::hexDecodeSize(settings.publicKeyHex, 32);
    if (!key || settings.releaseURL.empty()) return base::fail(errUpdaterUnconfigured);
    std::vector<std::string> origins;
    std::string_view list = settings.origins;
    for (std::size_t start = 0;;) {
        std::size_t comma = list.find(',', start);
        origins.emplace_back(
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    auto in = orvelplan::OpenSlotInstaller(folder, *key, origins, managedPath, settings.open);
    if (!in) return base::fail(in.error());
    if (settings.fullVerification && settings.fullVerification()) in->Options.FullVerification = true;
    return in;
}

std::string updateMeasurementsLine(const orvelplan::Installer& in) {
    return base::format("updater trusted=%d verified=%d hash_bytes=%d cache_hits=%d", in.Counters.TrustedFiles,
                        in.Counters.VerifiedFiles, in.Counters.HashBytes, in.Counters.CacheHits);
}

void logUpdateMeasurements(const orvelplan::Installer& in) {
    base::logger().print(updateMeasurementsLine(in));
}

}  // namespace launcher
