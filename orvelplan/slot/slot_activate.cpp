#include "orvelplan/slot/slot_activate.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/slot/slot_moves.h"
#include "orvelplan/slot/slot_rollback.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

using base::Error;
using base::errUpdateRejected;

namespace {

void reportPhase(const Installer& in, std::string_view phase) {
    if (in.Options.UpdatePhase) in.Options.UpdatePhase(phase);
}

// A prepared plan that passed every check before the folder may change, and
// the next release's catalog.
struct checkedPlan {
    slotPlan plan;
    Manifest catalog;
};

// Everything activation checks before the journal is written; a refusal here
// leaves everything as it was.
base::Result<checkedPlan> checkBeforeMoves(Installer& in, const Active& next, bool self,
                                           const acknowledgeOp& acknowledge) {
    // Nothing may be open already.
    auto journal = slotReadJournal(in);
    if (!journal) return base::fail(rejectedWith(journal.error()));
    if (*journal) return base::fail(errUpdateRejected);

    // The prepared plan leads where the caller asked, and the caller knows
    // whether it replaces the launcher.
    auto read = slotReadPrepared(in);
    if (!read) return base::fail(rejectedWith(read.error()));
    checkedPlan out{std::move(*read), {}};
    const slotPlan& plan = out.plan;
    const bool replacesLauncher = plan.selfChange() != nullptr;
    if (Active{plan.next.release, plan.next.anchor} != next || self != replacesLauncher || (self && !acknowledge)) {
        return base::fail(errUpdateRejected);
    }

    // The release is the newest ever accepted, or a rollback holding it.
    auto highest = in.anchor();
    if (!highest) return base::fail(rejectedWith(highest.error()));
    if (*highest != plan.next.anchor && !(plan.next.hold && *highest == *plan.next.hold)) {
        return base::fail(errUpdateRejected);
    }

    // The folder still runs what the plan started from.
    auto current = slotCurrent(in);
    if (!current) return base::fail(rejectedWith(current.error()));
    if (*current && !sameSlot(**current, plan.previous)) return base::fail(errUpdateRejected);

    // The plan still agrees with its catalogs, and they are still valid.
    auto catalog = slotPlanCatalogs(in, plan, true);
    if (!catalog) return base::fail(catalog.error());
    out.catalog = std::move(*catalog);

    // Every slot holds what the plan expects: live files, backups, staged copies.
    reportPhase(in, "preflight");
    auto backups = in.checkedStat(store::backupFolder(plan.id));
    if (!backups) return base::fail(rejectedWith(backups.error()));
    if (*backups && !(*backups)->isDir()) return base::fail(errUpdateRejected);
    if (Error err = slotPreflight(in, plan, backups->has_value())) return base::fail(err);
    return out;
}

// Old files into the backups and staged ones into place, in parallel; the
// launcher is left for slotReplace. The cache learns every installed file.
Error moveChanges(Installer& in, const slotPlan& plan, measurementCache& cache) {
    const slotChange* launcher = plan.selfChange();
    std::vector<std::optional<std::string>> installed(plan.changes.size());
    Error moved = slotParallel(in, plan, "commit", [&](Installer& w, std::size_t i, DirCache& folders) -> Error {
        const slotChange& c = plan.changes[i];
        if (&c == launcher) return Error();  // replaced on its own
        auto fp = slotMove(w, plan, c, &folders);
        if (!fp) return fp.error();
        installed[i] = std::move(*fp);
        return Error();
    });
    if (moved) return moved;
    for (std::size_t i = 0; i < plan.changes.size(); ++i) {
        const slotChange& c = plan.changes[i];
        if (&c == launcher) continue;
        const std::string key = "./" + c.path;
        if (c.next && installed[i]) {
            cache.store(key, measurement{*installed[i], c.next->sha256, false});
        } else {
            cache.forget(key);
        }
    }
    return Error();
}

}  // namespace

Error slotActivate(Installer& in, const Active& next, bool self, const acknowledgeOp& acknowledge) {
    auto checked = checkBeforeMoves(in, next, self, acknowledge);
    if (!checked) return checked.error();
    const slotPlan& plan = checked->plan;

    // From here on the folder may change; recovery can undo it.
    if (Error err = slotWriteJournal(in, slotDecision{kJournalSchema, plan.id, std::string(kJournalApply), self})) {
        return err;
    }
    if (Error err = slotCheckpoint(in, "slot-journal-apply")) return err;

    reportPhase(in, "movimientos");
    measurementCache cache = loadMeasurements(in, store::kMeasurements, ".");
    if (Error err = moveChanges(in, plan, cache)) return err;

    // The launcher, copied aside rather than moved.
    if (self) {
        reportPhase(in, "bootstrap");
        if (Error err = slotReplace(in, plan, cache)) return err;
    }

    // The whole folder is the next release; point at it.
    reportPhase(in, "validacion-activa");
    if (Error err = slotVerifyTree(in, cache, checked->catalog)) return err;
    if (Error err = saveMeasurements(in, store::kMeasurements, cache)) return err;
    if (Error err = slotCheckpoint(in, "slot-cache")) return err;
    if (Error err = in.json(store::kActive, plan.next)) return err;
    if (Error err = slotCheckpoint(in, "slot-pointer")) return err;

    // The new launcher proves it starts.
    if (acknowledge) {
        reportPhase(in, "ACK");
        if (Error err = acknowledge()) return err;
        if (Error err = slotCheckpoint(in, "slot-ack")) return err;
    }

    // Decided: from here recovery completes instead of undoing.
    if (Error err = slotWriteJournal(in, slotDecision{kJournalSchema, plan.id, std::string(kJournalCommit), self})) {
        return err;
    }
    if (Error err = slotCheckpoint(in, "slot-journal-commit")) return err;

    // The rollback target moves on, the old one retires, the journal goes.
    reportPhase(in, "retencion");
    return slotFinish(in, plan);
}

Error Activate(Installer& in, std::string_view release, std::int64_t sequence, std::string_view digest, bool self,
               const acknowledgeOp& acknowledge) {
    if (!in.slot) return errUpdateRejected;
    return slotActivate(in, Active{std::string(release), Anchor{sequence, std::string(digest)}}, self, acknowledge);
}

Error slotFinish(Installer& in, const slotPlan& plan) {
    // A repair keeps the rollback target and its own work until the next preparation.
    if (plan.previous.anchor != plan.next.anchor) {
        if (Error err = in.json(store::kPreviousRef, slotReference{2, plan.id})) return err;
        if (Error err = slotCheckpoint(in, "slot-retention")) return err;
        // The work reference must be gone for good before the journal goes:
        // one left naming the rollback target would stop every later
        // preparation, and with the journal gone nothing would finish again.
        if (Error err = slotRemove(in, store::kWorkRef)) return err;
        if (Error err = in.Root.syncFolder(store::kFolder)) return err;
        if (Error err = slotQueueRetirement(in, plan.retired)) return err;
    }
    // A journal that comes back after a crash is finished again.
    if (Error err = slotRemove(in, store::kJournal)) return err;
    return slotCheckpoint(in, "slot-journal-clear");
}

Error slotVerifyBootstrap(Installer& in, const Active& release) {
    auto journal = slotReadJournal(in);
    if (!journal) return rejectedWith(journal.error());
    if (!*journal || !(*journal)->self || (*journal)->phase != kJournalApply) return errUpdateRejected;
    auto plan = readSlotPlan(in, (*journal)->id);
    if (!plan) return rejectedWith(plan.error());
    const slotChange* launcher = plan->selfChange();
    if (Active{plan->next.release, plan->next.anchor} != release || !launcher) return errUpdateRejected;

    auto catalog = loadSlotCatalog(in, release.anchor, true);
    if (!catalog) return catalog.error();
    const File* entry = nullptr;
    for (const File& f : catalog->files) {
        if (f.path == launcher->path) entry = &f;
    }
    if (!entry) return errUpdateRejected;
    // Hashed every time: this decides whether the hand-over is committed.
    auto live = slotMeasure(in, "./" + launcher->path, std::nullopt, nullptr, nullptr);
    if (!live) return rejectedWith(live.error());
    if (live->content != assetOf(*entry)) return errUpdateRejected;
    return Error();
}

Error VerifyPendingBootstrap(Installer& in, std::string_view release, std::int64_t sequence, std::string_view digest) {
    if (!in.slot) return errUpdateRejected;
    return slotVerifyBootstrap(in, Active{std::string(release), Anchor{sequence, std::string(digest)}});
}

}  // namespace orvelplan
