// The update before sign-in: recovering an interrupted transaction before
// orvel.ini is read, bringing the folder to the newest signed release (a
// first installation, or a prepared and activated slot transaction, or the
// hand-over to the helper when Vuro.exe itself changes), the release this run
// verified with the game client's expected digests, and the background reclaim
// of retired transactions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "launcher/entry/config.h"
#include "launcher/entry/entry.h"
#include "launcher/game/game_binaries.h"
#include "launcher/update/ui_event.h"
#include "launcher/update/updater.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/store/installer.h"

namespace launcher {

// The window's progress phase for each engine phase. Install mode starts at
// "instalacion" and lasts for the rest of the update, so a first
// installation's phases read as installing rather than updating.
class updatePhases {
public:
    // The window phase for an engine phase; empty when the current one stays.
    std::string_view next(std::string_view enginePhase);
    bool installMode() const { return installMode_; }

private:
    bool installMode_ = false;
};

// An elapsed time rounded to whole milliseconds, written as in the log:
// "0s", "850ms", "1.25s", "2m3.5s", "1h0m0s".
std::string durationText(std::chrono::nanoseconds elapsed);

// Finishes or undoes a transaction a crash left open, before anything reads
// orvel.ini. The installation lock is taken only when a journal exists and is
// released again on every way out.
[[nodiscard]] base::Error recoverUpdateBeforeConfig(const base::Path& root, orvelplan::Installer& in,
                                                    const updateOps& ops);

// What the process entry does before orvel.ini is read: opens the engine
// (nothing when it cannot be opened, as in a build that does not update),
// asks whether an interrupted transaction replaces the launcher itself, and
// otherwise recovers whatever else is open.
[[nodiscard]] std::optional<PendingCheck> recoverPendingUpdate(const base::Path& root, const updateOps& ops);

// The active release's sequence, when the engine opens and one is active.
[[nodiscard]] std::optional<std::int64_t> activeReleaseSequence(const base::Path& root,
                                                                const updaterSettings& settings);

// The release this run verified and the game client digests its catalog
// names: set and cleared together, kept for the window's whole life. Written
// by one worker and read by the next; workers never overlap.
struct startupRelease {
    std::optional<orvelplan::Active> verified;
    std::optional<gameBinaryHashes> game;

    // The start-up worker's update: recovery, a first installation when the
    // folder is fresh, then the slot update. Progress and phases go to post.
    // base::errRestartingUpdated means the helper was started and the window
    // must close.
    [[nodiscard]] base::Error updateBeforeLogin(const base::Context& ctx, const base::Path& root, const postFn& post,
                                                const config& settings, const updateOps& ops);
    // The slot update step: prepare from the origin, then activate, remember
    // the release, or hand over to the helper.
    [[nodiscard]] base::Error prepareFromOrigin(const base::Context& ctx, const base::Path& root,
                                                orvelplan::Installer& in, std::string_view catalogURL,
                                                const updateOps& ops);
    // The active release's folder, verified unless it is the release already
    // remembered. A build that does not update answers root itself.
    [[nodiscard]] base::Result<base::Path> activeDirContext(const base::Context& ctx, const base::Path& root,
                                                            const updateOps& ops);
    [[nodiscard]] base::Result<base::Path> activeDirFor(orvelplan::Installer& in, const base::Path& root,
                                                        const updateOps& ops);
    // Takes the game digests from catalog; on failure nothing changes.
    [[nodiscard]] base::Error rememberVerified(const orvelplan::Active& release, const orvelplan::Manifest& catalog);

    void forget() {
        verified.reset();
        game.reset();
    }
};

// Deletes retired transactions and the leftovers of launcher hand-overs
// (helper and aside copies no program uses, health files) in the background,
// logging how it went; a cancellation (the window closing) logs nothing.
void reclaimUpdateRetention(const base::Context& ctx, const base::Path& root, const updaterSettings& settings);

}  // namespace launcher
