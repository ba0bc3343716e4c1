// An installation folder brought to a release by the engine itself, for the
// launcher's commands that open it through openUpdater: release 40 as a
// finished transaction leaves it, then real slot transactions to later
// releases from an origin in memory. Catalogs are valid at the present time,
// since the launcher's engine reads the system clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "launcher/update/updater.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_prepare.h"
#include "tests/orvelplan/game_fixture.h"

namespace launcher::installtest {

using orvelplan::testing::Files;

inline const std::string kOrigin = "https://cdn.example";
inline const std::string kCatalogURL = kOrigin + "/.release.json";

inline std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(base::systemClock().wallNow().time_since_epoch()).count();
}

inline std::int64_t totalSize(const Files& files) {
    std::int64_t n = 0;
    for (const auto& [path, text] : files) n += static_cast<std::int64_t>(text.size());
    return n;
}

struct InstalledFolder : orvelplan::testing::GameFolder {
    InstalledFolder() : GameFolder("vuro-maint") { in.Options.Now = &base::systemClock(); }

    // Taken once, so publishing a release again gives the same catalog.
    const std::int64_t publishedAt = unixNow();

    // A release of the given files, published on the origin and valid now.
    orvelplan::Manifest publish(std::int64_t seq, const Files& files) {
        orvelplan::Manifest m = release(seq, files);
        m.issued_at = publishedAt - 3600;
        m.expires_at = publishedAt + 7 * 86400;
        return m;
    }
    static orvelplan::Anchor anchorOf(const orvelplan::Manifest& m) {
        return orvelplan::Anchor{m.sequence, orvelplan::sha256Hex(*orvelplan::json(m))};
    }

    // The first release, as a finished installation leaves it.
    orvelplan::Anchor installFirst(std::int64_t seq, const Files& files) {
        return activate(publish(seq, files), files);
    }

    // A whole slot transaction to the release: preparation from the origin
    // and activation (a launcher change confirmed at once).
    base::Error updateTo(std::int64_t seq, const Files& files, bool launcherChanges) {
        const orvelplan::Manifest m = publish(seq, files);
        http->answers[kCatalogURL] = {200, orvelplan::testing::signManifest(m)};
        orvelplan::prepareOutcome out = orvelplan::PrepareSlotFromOrigin(in, base::Context::background(), kCatalogURL);
        if (out.err) return out.err;
        const orvelplan::Anchor a = anchorOf(m);
        if (!launcherChanges) return orvelplan::Activate(in, ".", a.sequence, a.digest, false);
        return orvelplan::Activate(in, ".", a.sequence, a.digest, true, [] { return base::Error(); });
    }

    // What the launcher opens its engine with, for this folder's origin.
    static updaterSettings settings() {
        updaterSettings s;
        s.publicKeyHex = base::hexEncode(orvelplan::testing::testPublic());
        s.releaseURL = kCatalogURL;
        s.origins = kOrigin;
        s.build = 15;
        return s;
    }
};

}  // namespace launcher::installtest
