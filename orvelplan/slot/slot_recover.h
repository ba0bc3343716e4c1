// Recovery: bringing the folder back to a consistent state when the journal
// says a transaction is still open. Undecided transactions are undone change
// by change, decided ones are completed. Everything is worked out from what
// is on disk, so recovery may itself be interrupted and run again.
#pragma once

#include "base/error.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/store/installer.h"

namespace orvelplan {

// Puts one change of plan back as it was before activation, whatever point
// the activation (or an earlier undo) reached; a state no step could leave
// is the rejection.
[[nodiscard]] base::Error slotUndo(Installer& in, const slotPlan& plan, const slotChange& change);
// No path the plan deletes is present.
[[nodiscard]] base::Error slotVerifyNoDeletion(Installer& in, const slotPlan& plan);
// Undoes ("apply") or completes ("commit") the transaction the journal names.
[[nodiscard]] base::Error slotRecover(Installer& in);
// Nothing when no transaction is open.
[[nodiscard]] base::Error Recover(Installer& in);

}  // namespace orvelplan
