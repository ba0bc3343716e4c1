// The per-file steps of activating a slot transaction: checking slots before
// anything moves, moving files between the live folder, the stage and the
// backup, and replacing the launcher's own executable, plus the worker pool
// that runs the per-change steps in parallel.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/store/installer.h"

namespace orvelplan {

// Workers for n changes: 4 when configured is 0, 1 when negative, at most 8,
// never more than n.
[[nodiscard]] int slotMoveWorkerCount(int configured, std::size_t changes);

// One step of a parallel run: worker is that worker's own installer, index
// the change's position in the plan, folders the worker's status-checked folders.
using slotStep = std::function<base::Error(Installer& worker, std::size_t index, DirCache& folders)>;

// Runs step for every change of plan on in.Options.MoveWorkers workers sharing one
// cancellable context. The first failing step ends the run with
// "<label> <path>: <error>"; counters come back into in, checkpoints are
// serialised. Returns the shared context's cause.
[[nodiscard]] base::Error slotParallel(Installer& in, const slotPlan& plan, std::string_view label,
                                       const slotStep& step);

// A slot holds want (by knownFingerprint, else by hash), or is empty when
// nothing is wanted; anything else is the rejection.
[[nodiscard]] base::Error slotCheckIn(Installer& in, std::string_view path, const std::optional<slotAsset>& want,
                                      std::string_view knownFingerprint, DirCache* folders);

// Checks every change's live file, backup slot (when backupExists) and stage
// slot in parallel under the label "preflight".
[[nodiscard]] base::Error slotPreflight(Installer& in, const slotPlan& plan, bool backupExists);

// Moves from onto to: the source must hold want; to must be empty unless
// replace. Returns the moved file's fingerprint.
[[nodiscard]] base::Result<std::string> slotMoveAsset(Installer& in, std::string_view from, std::string_view to,
                                                      const std::optional<slotAsset>& want,
                                                      std::string_view knownFingerprint, bool replace,
                                                      DirCache* folders = nullptr);

// One change: the live file into its backup slot, then the staged file into
// place, with checkpoints "slot-backup:<path>" and "slot-install:<path>".
// Returns the installed file's fingerprint, none when nothing was installed.
[[nodiscard]] base::Result<std::optional<std::string>> slotMove(Installer& in, const slotPlan& plan,
                                                                const slotChange& change, DirCache* folders = nullptr);

// Replaces the launcher: the live one is copied (never moved) to its backup
// slot, then the staged one is moved into place and recorded in cache.
[[nodiscard]] base::Error slotReplace(Installer& in, const slotPlan& plan, measurementCache& cache);

}  // namespace orvelplan
