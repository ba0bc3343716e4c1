// Retired transactions: folders under store::kRetired that a later release
// change made obsolete, deleted in the background or when space is short.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/store/installer.h"

namespace orvelplan {

// Deletes every retired folder, file by file, signalling progress after
// each; only one reclaim runs at a time in the process.
[[nodiscard]] base::Error reclaimRetired(Installer& in, const stagePulse& pulse);
[[nodiscard]] inline base::Error ReclaimRetired(Installer& in) { return reclaimRetired(in, [] {}); }

// Deletes what launcher hand-overs leave in the store: helper copies, aside
// copies of replaced launchers and health files. A copy that a running
// program still uses cannot be deleted (Windows) and stays, quietly, for a
// later reclaim; so do the helper copies named by keepPid, the caller's own
// process id, one of which it may be about to start. The caller holds the
// installation lock, so no hand-over is under way.
[[nodiscard]] base::Error reclaimHandoverFiles(Installer& in, std::uint32_t keepPid);

}  // namespace orvelplan
