#include "orvelplan/slot_activate.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/slot_commit.h"
#include "orvelplan/slot_files.h"
#include "orvelplan/slot_moves.h"
#include "orvelplan/slot_rollback.h"

namespace orvelplan {

using base::Error;
using base::errUpdateRejected;

namespace {

constexpr std::string_view kActivePath = ".update/active.json";

void reportPhase(const Installer& in, std::string_view phase) {
    if (in.UpdatePhase) in.UpdatePhase(phase);
}

}  // namespace

Error slotActivate(Installer& in, const Active& next, bool self, const acknowledgeOp& acknowledge) {
    // 1. Nothing may be open already.
    auto journal = slotReadJournal(in);
    if (!journal) return rejectedWith(journal.error());
    if (*journal) return errUpdateRejected;

    // 2. The prepared plan leads where the caller asked, and the caller knows
    //    whether it replaces the launcher.
    auto read = slotReadPrepared(in);
    if (!read) return rejectedWith(read.error());
    const slotPlan plan = std::move(*read);
    const slotChange* launcher = plan.selfChange();
    if (Active{plan.next.release, plan.next.anchor} != next || self != (launcher != nullptr) ||
        (self && !acknowledge)) {
        return errUpdateRejected;
    }

    // 3. The release is the newest ever accepted, or a rollback holding it.
    auto highest = in.anchor();
    if (!highest) return rejectedWith(highest.error());
    if (*highest != plan.next.anchor && !(plan.next.hold && *highest == *plan.next.hold)) return errUpdateRejected;

    // 4. The folder still runs what the plan started from.
    auto current = slotCurrent(in);
    if (!current) return rejectedWith(current.error());
    if (*current && !sameSlot(**current, plan.previous)) return errUpdateRejected;

    // 5. The plan still agrees with its catalogs, and they are still valid.
    auto catalog = slotPlanCatalogs(in, plan, true);
    if (!catalog) return catalog.error();

    // 6-7. Every slot holds what the plan expects.
    reportPhase(in, "preflight");
    auto backups = in.checkedStat(plan.tree() + "/b");
    if (!backups) return rejectedWith(backups.error());
    if (*backups && !(*backups)->isDir()) return errUpdateRejected;
    if (Error err = slotPreflight(in, plan, backups->has_value())) return err;

    // 8. From here on the folder may change; recovery can undo it.
    if (Error err = slotWriteJournal(in, slotDecision{kJournalSchema, plan.id, std::string(kJournalApply), self})) {
        return err;
    }
    if (Error err = slotCheckpoint(in, "slot-journal-apply")) return err;

    // 9-11. Old files into the backups, staged ones into place.
    reportPhase(in, "movimientos");
    measurementCache cache = loadMeasurements(in, kMeasurementsPath, ".");
    std::vector<std::optional<std::string>> installed(plan.changes.size());
    Error moved = slotParallel(in, plan, "commit", [&](Installer& w, std::size_t i, DirCache& folders) -> Error {
        const slotChange& c = plan.changes[i];
        if (&c == launcher) return Error();  // replaced on its own below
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

    // 12. The launcher, copied aside rather than moved.
    if (self) {
        reportPhase(in, "bootstrap");
        if (Error err = slotReplace(in, plan, cache)) return err;
    }

    // 13-15. The whole folder is the next release; point at it.
    reportPhase(in, "validacion-activa");
    if (Error err = slotVerifyTree(in, cache, *catalog)) return err;
    if (Error err = saveMeasurements(in, kMeasurementsPath, cache)) return err;
    if (Error err = slotCheckpoint(in, "slot-cache")) return err;
    if (Error err = in.json(kActivePath, plan.next)) return err;
    if (Error err = slotCheckpoint(in, "slot-pointer")) return err;

    // 16. The new launcher proves it starts.
    if (acknowledge) {
        reportPhase(in, "ACK");
        if (Error err = acknowledge()) return err;
        if (Error err = slotCheckpoint(in, "slot-ack")) return err;
    }

    // 17. Decided: from here recovery completes instead of undoing.
    if (Error err = slotWriteJournal(in, slotDecision{kJournalSchema, plan.id, std::string(kJournalCommit), self})) {
        return err;
    }
    if (Error err = slotCheckpoint(in, "slot-journal-commit")) return err;

    // 18.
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
        if (Error err = in.json(kPreviousRefPath, slotReference{2, plan.id})) return err;
        if (Error err = slotCheckpoint(in, "slot-retention")) return err;
        if (Error err = slotRemove(in, kWorkRefPath)) return err;
        if (Error err = slotQueueRetirement(in, plan.retired)) return err;
    }
    if (Error err = slotRemove(in, kJournalPath)) return err;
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
