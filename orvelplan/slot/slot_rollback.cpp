#include "orvelplan/slot/slot_rollback.h"

#include <optional>
#include <string>

#include "base/shared_errors.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

using base::Error;
using base::errUpdateRejected;

const Error errNoPreviousRelease = Error::make("no hay una version anterior disponible");
const Error errPreviousNeedsRepair = Error::make("la version anterior tenia archivos por reparar");
const Error errPreviousNeedsOwnLauncher = Error::make("la version anterior requiere reinstalar con su propio launcher");

namespace {

Error prepareRollback(Installer& in, Active& out) {
    // No rollback while a transaction is open.
    auto journal = slotReadJournal(in);
    if (!journal) return rejectedWith(journal.error());
    if (*journal) return errUpdateRejected;

    auto id = slotRef(in, store::kPreviousRef);
    if (!id) return base::join({errNoPreviousRelease, id.error()});
    if (id->empty()) return errNoPreviousRelease;
    auto target = readSlotPlan(in, *id);
    if (!target) return target.error();
    // Its backups hold only what matched its previous catalog.
    if (!target->rollbackable) return errPreviousNeedsRepair;

    // The folder must still hold exactly what the target installed.
    auto current = slotCurrent(in);
    if (!current) return rejectedWith(current.error());
    if (!*current || !sameSlot(**current, target->next)) return errUpdateRejected;

    auto currentCatalog = loadSlotCatalog(in, (*current)->anchor, true);
    if (!currentCatalog) return currentCatalog.error();
    auto targetCatalog = loadSlotCatalog(in, target->previous.anchor, true);
    if (!targetCatalog) return targetCatalog.error();
    for (const File& f : targetCatalog->files) {
        if (!in.allowed(f.path)) return errPreviousNeedsOwnLauncher;
    }

    auto highest = in.anchor();
    if (!highest) return highest.error();
    slotState next = target->previous;
    next.hold = *highest;
    // A hold below the restored release (or none ever accepted) would record
    // a plan that no reader accepts: the store is not what a commit leaves.
    if (!validSlot(next)) return errUpdateRejected;

    out = Active{next.release, next.anchor};
    return slotBuildPlan(in, **current, next, *currentCatalog, *targetCatalog, *target, false, [] {});
}

}  // namespace

rollbackOutcome PrepareRollback(Installer& in) {
    in.slotPrepared.reset();
    rollbackOutcome out;
    out.err = prepareRollback(in, out.next);
    return out;
}

Error slotQueueRetirement(Installer& in, std::string_view id) {
    if (id.empty()) return Error();
    if (!validSlotID(id)) return errUpdateRejected;
    const std::string from = store::transaction(id);
    const std::string to = store::retiredTransaction(id);
    auto tx = in.checkedStat(from);
    if (!tx) return tx.error();
    if (!*tx) return Error();
    auto retired = in.checkedStat(to);
    if (!retired) return rejectedWith(retired.error());
    if (*retired || !(*tx)->isDir()) return errUpdateRejected;
    if (Error err = in.Root.mkdirAll(store::kRetired)) return err;
    if (Error err = retrySharing(in.ctx(), [&] { return in.Root.rename(from, to); })) return err;
    return slotCheckpoint(in, "slot-retired-queued");
}

}  // namespace orvelplan
