// Undoing the last committed release change, and retiring the transactions
// that can no longer be undone.
#pragma once

#include <string_view>

#include "base/error.h"
#include "orvelplan/store/installer.h"

namespace orvelplan {

extern const base::Error errNoPreviousRelease;    // "no hay una version anterior disponible"
extern const base::Error errPreviousNeedsRepair;  // "la version anterior tenia archivos por reparar"
extern const base::Error
    errPreviousNeedsOwnLauncher;  // "la version anterior requiere reinstalar con su propio launcher"

// The release that PrepareRollback prepared, with the error.
struct rollbackOutcome {
    Active next;
    base::Error err;
};

// Builds, stages and records a transaction from the active release back to
// the one the rollback target (store::kPreviousRef) replaced, copying
// every file from that transaction's backups, never downloading. The restored
// release holds the highest anchor ever accepted. After success slotPrepared
// points to the rollback plan and the caller activates next.
[[nodiscard]] rollbackOutcome PrepareRollback(Installer& in);

// Moves the transaction folder of id to the retired ones (checkpoint
// "slot-retired-queued"). Nothing to do when the tx folder is gone, or for an
// empty id (a plan without a rollback target retires nothing).
[[nodiscard]] base::Error slotQueueRetirement(Installer& in, std::string_view id);

}  // namespace orvelplan
