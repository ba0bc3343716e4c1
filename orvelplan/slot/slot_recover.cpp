#include "orvelplan/slot/slot_recover.h"

#include <optional>
#include <string>

#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/slot/slot_moves.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

using base::Error;
using base::errUpdateRejected;

namespace {

// The swapped launcher back: the new one is moved aside into the store (a
// name of its own, which the background reclaim deletes), then the old one
// from its backup into the empty place. The live launcher may still be in use
// (a new launcher that never got to run, a scanner): its file can then be
// renamed but not replaced. A cut between the two moves leaves the old one
// in its backup with nothing live, which the next recovery puts back.
Error slotUndoLauncher(Installer& in, const slotPlan& plan, const slotChange& c, std::string_view liveFingerprint,
                       std::string_view backupFingerprint) {
    const std::string live = "./" + c.path;
    auto nonce = randomHex(8);
    if (!nonce) return nonce.error();
    const std::string aside = store::launcherAside(plan.id, *nonce);
    auto moved = slotMoveAsset(in, live, aside, c.next, liveFingerprint, false);
    if (!moved) return moved.error();
    if (Error err = slotCheckpoint(in, "slot-undo-aside")) return err;
    auto back = slotMoveAsset(in, plan.backup(c.path), live, c.old, backupFingerprint, false);
    if (!back) return back.error();
    if (Error err = slotCheckpoint(in, "slot-undo-bootstrap")) return err;
    // Free already unless something still runs it; otherwise the reclaim's.
    (void)in.Root.removeFile(aside);
    return Error();
}

}  // namespace

Error slotUndo(Installer& in, const slotPlan& plan, const slotChange& c) {
    const std::string live = "./" + c.path;
    const std::string backup = plan.backup(c.path);
    const std::string stage = plan.stage(c.path);

    // Measured by hashing: nothing recorded is trusted here.
    auto l = slotMeasure(in, live, std::nullopt, nullptr, nullptr);
    if (!l) return l.error();
    auto b = slotMeasure(in, backup, std::nullopt, nullptr, nullptr);
    if (!b) return rejectedWith(b.error());
    if (b->content && b->content != c.old) return errUpdateRejected;
    auto s = slotMeasure(in, stage, std::nullopt, nullptr, nullptr);
    if (!s) return rejectedWith(s.error());
    if (s->content && s->content != c.next) return errUpdateRejected;

    const bool launcher = isLauncherPath(c.path);
    if (l->content == c.old) {
        // Untouched, or undone already. The launcher is copied to its backup
        // while the live one stays, so a backup beside the old launcher is expected.
        if (!b->content || launcher) return Error();
        return errUpdateRejected;
    }
    // The old content is nowhere.
    if (c.old && !b->content) return errUpdateRejected;

    if (l->content) {
        if (l->content != c.next || s->content) return errUpdateRejected;
        if (launcher && b->content) return slotUndoLauncher(in, plan, c, l->fingerprint, b->fingerprint);
        if (Error err = slotParents(in, stage)) return err;
        auto staged = slotMoveAsset(in, live, stage, c.next, l->fingerprint, false);
        if (!staged) return staged.error();
        if (Error err = slotCheckpoint(in, "slot-undo-stage:" + c.path)) return err;
    }
    if (c.old) {
        if (Error err = slotParents(in, live)) return err;
        auto back = slotMoveAsset(in, backup, live, c.old, b->fingerprint, false);
        if (!back) return back.error();
        if (Error err = slotCheckpoint(in, "slot-undo-backup:" + c.path)) return err;
    }
    return Error();
}

Error slotVerifyNoDeletion(Installer& in, const slotPlan& plan) {
    for (const slotChange& c : plan.changes) {
        if (c.next) continue;
        auto info = slotStat(in, "./" + c.path);
        if (!info) return rejectedWith(info.error());
        if (*info) return errUpdateRejected;
    }
    return Error();
}

Error slotRecover(Installer& in) {
    auto journal = slotReadJournal(in);
    if (!journal) return journal.error();
    if (!*journal) return Error();
    const slotDecision decision = **journal;
    if (in.Options.UpdatePhase) in.Options.UpdatePhase("recuperacion");

    auto read = readSlotPlan(in, decision.id);
    if (!read) return rejectedWith(read.error());
    const slotPlan plan = std::move(*read);
    if (decision.self != (plan.selfChange() != nullptr)) return errUpdateRejected;

    auto current = slotCurrent(in);
    if (!current) return rejectedWith(current.error());
    if (*current && !sameSlot(**current, plan.previous) && !sameSlot(**current, plan.next)) return errUpdateRejected;

    // An expired catalog must never keep a folder half updated.
    auto catalog = slotPlanCatalogs(in, plan, false);
    if (!catalog) return rejectedWith(catalog.error());

    if (decision.phase == kJournalCommit) {
        if (!*current || !sameSlot(**current, plan.next)) return errUpdateRejected;
        measurementCache cache = loadMeasurements(in, store::kMeasurements, ".");
        if (Error err = slotVerifyTree(in, cache, *catalog)) return err;
        if (Error err = slotVerifyNoDeletion(in, plan)) return err;
        if (Error err = saveMeasurements(in, store::kMeasurements, cache)) return err;
        return slotFinish(in, plan);
    }

    for (auto c = plan.changes.rbegin(); c != plan.changes.rend(); ++c) {
        if (Error err = slotUndo(in, plan, *c)) return base::errorf("recuperacion %s: %w", c->path, err);
    }
    if (Error err = in.json(store::kActive, plan.previous)) return err;
    if (Error err = slotCheckpoint(in, "slot-undo-pointer")) return err;
    return slotRemove(in, store::kJournal);
}

Error Recover(Installer& in) {
    if (!in.slot) return errUpdateRejected;
    return slotRecover(in);
}

}  // namespace orvelplan
