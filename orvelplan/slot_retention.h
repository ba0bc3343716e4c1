// Retired transactions: folders under store::kRetired that a later release
// change made obsolete, deleted in the background or when space is short.
#pragma once

#include "base/error.h"
#include "orvelplan/installer.h"
#include "orvelplan/slot_files.h"

namespace orvelplan {

// Deletes every retired folder, file by file, signalling progress after
// each; only one reclaim runs at a time in the process.
[[nodiscard]] base::Error reclaimRetired(Installer& in, const stagePulse& pulse);
[[nodiscard]] inline base::Error ReclaimRetired(Installer& in) { return reclaimRetired(in, [] {}); }

}  // namespace orvelplan
