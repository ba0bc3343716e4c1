// Activating a prepared slot transaction: the checks before anything moves,
// the journal, the moves, the launcher's replacement, the verification of the
// whole folder, the new active state, and the commit. Also the checks a new
// launcher runs while its own installation is still open.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/slot_plan.h"

namespace orvelplan {

// Run after the new active state is written and before the commit; the
// launcher's hand-over passes one that starts the new launcher and waits for
// its health file. Its error is returned unchanged.
using acknowledgeOp = std::function<base::Error()>;

// Switches the folder to the prepared plan's next release. Every refusal
// before the journal is written leaves everything as it was; a failure after
// it leaves the journal for Recover.
[[nodiscard]] base::Error slotActivate(Installer& in, const Active& next, bool self, const acknowledgeOp& acknowledge);

// Activate(release, sequence, digest): self must be true exactly when the
// prepared plan replaces the launcher, and then acknowledge must be given.
[[nodiscard]] base::Error Activate(Installer& in, std::string_view release, std::int64_t sequence,
                                   std::string_view digest, bool self, const acknowledgeOp& acknowledge = {});

// The end of a decided transaction: a release change becomes the rollback
// target (and retires the one before it); the journal goes in every case.
[[nodiscard]] base::Error slotFinish(Installer& in, const slotPlan& plan);

// The running launcher is the one the open self transaction towards release
// installed: the journal, its plan and the live executable's bytes agree.
[[nodiscard]] base::Error slotVerifyBootstrap(Installer& in, const Active& release);
[[nodiscard]] base::Error VerifyPendingBootstrap(Installer& in, std::string_view release, std::int64_t sequence,
                                                 std::string_view digest);

}  // namespace orvelplan
