// Staging a plan: every change with new content is put, complete and
// checked, in the transaction's stage folder by up to 8 workers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "orvelplan/delta/patch_map.h"
#include "orvelplan/slot/slot_plan.h"

namespace orvelplan {

// Worker count: StageWorkers when set (clamped to 1..8), otherwise 8, never
// more than the files to stage.
int stageWorkerCount(int configured, std::size_t files);

// Stages every change of plan that has new content and records each staged
// fingerprint in the plan. files indexes the next catalog by path; with a
// rollback source (the id of the committed transaction being undone) files
// are copied from its backups instead of downloaded. With patches (the
// release's verified patch map), a file the map lists is first built from
// the chunks of the files the plan replaces or removes and ranges of its URL
// (slotStagePatch); if that fails for any reason but the end of the work or a
// full disk, the whole file is downloaded instead, once. The byte total of
// the progress counts, for a patched file, what its ranges download.
[[nodiscard]] base::Error slotStage(Installer& in, slotPlan& plan,
                                    const std::unordered_map<std::string_view, const File*>& files,
                                    const std::optional<std::string>& rollbackSource, const stagePulse& pulse,
                                    const patchMap* patches = nullptr);

// Removes prepared work that was never committed: the transaction folder the
// work reference (store::kWorkRef) names, then the reference itself. The
// committed rollback target is never removed.
[[nodiscard]] base::Error discardSlotWork(Installer& in);

}  // namespace orvelplan
