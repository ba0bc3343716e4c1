#include "launcher/update/maintenance.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "launcher/entry/build_settings.h"
#include "launcher/game/game_binaries.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/slot/slot_rollback.h"
#include "orvelplan/slot/verify_release.h"
#include "orvelplan/store/store_layout.h"

namespace launcher {

using base::Error;

namespace {

constexpr std::string_view kLauncherName = "Vuro.exe";

// A caller that forgot the closed-game check must not change or read the
// folder under a running game.
Error gameClosed(const updateOps& ops, const base::Path& root) {
    if (!ops.checkClosed) return base::errUpdateFailed;
    return ops.checkClosed(root);
}

}  // namespace

std::string verifyCountersLine(const orvelplan::Anchor& anchor, const orvelplan::InstallerCounters& counters) {
    return base::format("sequence=%d digest=%s hash_bytes=%d cache_hits=%d trusted=%d verified=%d", anchor.sequence,
                        anchor.digest, counters.HashBytes, counters.CacheHits, counters.TrustedFiles,
                        counters.VerifiedFiles);
}

Error verifyActiveFiles(const base::Context& ctx, const base::Path& root, const orvelplan::FileCountProgress& progress,
                        const updateOps& ops, const textWriter& out, orvelplan::InstallerCounters* counters) {
    auto in = openUpdater(root, ops.settings);
    if (!in) return in.error();
    in->Context = ctx;
    if (Error err = gameClosed(ops, root)) return err;

    // An unfinished transaction must be recovered before the folder means anything.
    auto journal = in->checkedStat(orvelplan::store::kJournal);
    if (!journal || *journal) return base::errUpdateFailed;

    auto current = in->Current();
    if (!current) return base::join({base::errUpdateFailed, current.error()});
    if (!*current) return base::errUpdateFailed;
    const orvelplan::Active& active = **current;

    in->Options.FullVerification = true;
    in->Options.FileProgress = progress;
    Error err = orvelplan::VerifyRelease(*in, active.release, active.anchor.sequence, active.anchor.digest);

    if (!progress && out) {
        out(verifyCountersLine(active.anchor, in->Counters) + "\n");
        if (err) out(err.text() + "\n");
    }
    logUpdateMeasurements(*in);
    if (counters) *counters = in->Counters;
    return err;
}

Error verifyInstalledFiles(const base::Path& root, const updateOps& ops, const textWriter& out) {
    auto lock = ops.installLock(root);
    if (!lock) return lock.error();
    Error err = verifyActiveFiles(base::Context::background(), root, {}, ops, out);
    lock->release();
    return err;
}

Error rollbackInstalledFiles(const base::Path& root, const updateOps& ops) {
    auto in = openUpdater(root, ops.settings);
    if (!in) return in.error();
    auto lock = ops.installLock(root);
    if (!lock) return lock.error();
    if (Error err = gameClosed(ops, root)) return err;

    orvelplan::rollbackOutcome prepared = orvelplan::PrepareRollback(*in);
    if (prepared.err) return prepared.err;
    std::optional<std::string> selfPlan;
    if (in->slotPrepared && in->slotPrepared->selfChange()) selfPlan = in->slotPrepared->id;

    // The preparation copies whole releases; the game may have been started meanwhile.
    if (Error err = gameClosed(ops, root)) return err;

    if (selfPlan) {
        // The helper waits for this process to end before it takes the lock and activates.
        if (!ops.startHelper) return base::errUpdateFailed;
        return ops.startHelper(root, *selfPlan, "--apply");
    }
    const orvelplan::Active& next = prepared.next;
    return orvelplan::Activate(*in, next.release, next.anchor.sequence, next.anchor.digest, false);
}

std::string catalogLauncherDigest(const orvelplan::Manifest& manifest) {
    std::string digest;
    for (const orvelplan::File& f : manifest.files) {
        if (base::asciiLower(f.path) == base::asciiLower(kLauncherName)) digest = f.sha256;
    }
    return digest;
}

Error checkPublicationCatalog(const base::Path& executablePath, const base::Path& catalogPath,
                              const base::Path& gameFolder, std::string_view publicKeyHex, std::int64_t build,
                              std::int64_t now) {
    auto key = base::hexDecodeSize(publicKeyHex, 32);
    if (!key) return key.error();
    auto bytes = base::readFileLimited(catalogPath, orvelplan::kCatalogEnvelopeMax);
    if (!bytes) return bytes.error();
    orvelplan::CatalogCheck check;
    check.now = now;
    check.lowestSequence = 0;
    check.checkValidity = true;
    check.acceptRetired = false;
    auto catalog = orvelplan::verifyCatalog(*bytes, *key, check);
    if (!catalog) return catalog.error();

    // A catalog names the one launcher build it was published for.
    if (catalog->min_launcher != build) {
        return base::errorf("min_launcher=%d, build=%d", catalog->min_launcher, build);
    }

    auto launcher = verifyGameFile(executablePath.parent_path(), base::pathText(executablePath.filename()),
                                   catalogLauncherDigest(*catalog));
    if (!launcher) return launcher.error();

    auto game = catalogGameHashes(*catalog);
    if (!game) return game.error();
    return verifyGameBinaries(gameFolder, game->game, game->mods);
}

Error checkPublicationCatalog(const base::Path& executablePath, std::string_view catalogPath,
                              std::string_view gameFolder) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(base::systemClock().wallNow().time_since_epoch()).count();
    return checkPublicationCatalog(executablePath, base::pathFromText(catalogPath), base::pathFromText(gameFolder),
                                   buildSettings().updatePublicKeyHex, launcherBuild(), now);
}

}  // namespace launcher
