// Preparing a slot transaction: from the catalog the origin offers to a
// staged, durably recorded plan.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "orvelplan/slot/slot_plan.h"

namespace orvelplan {

inline constexpr std::uint64_t kSpaceMargin = 134217728;  // 128 MiB beyond the plan's own needs

struct preparedRelease {
    Active next;
    Manifest catalog;
};

// Compares the folder with both catalogs, then stages and records the plan
// from previous to next. Records nothing when a state is active and nothing
// differs. With the URL of next's catalog, the patch map beside it is
// looked for once there is something to stage (see slotStage).
[[nodiscard]] base::Error slotBuildPlan(Installer& in, const slotState& previous, const slotState& next,
                                        const Manifest& previousCatalog, const Manifest& nextCatalog,
                                        const std::optional<slotPlan>& rollbackSource, bool trusted,
                                        const stagePulse& pulse, std::string_view catalogURL = {});

// The whole preparation towards a candidate catalog: from url (the release
// head first, then the catalog itself) or, with an empty url, from bytes.
// The next release and catalog come back with the error, as callers log both.
struct prepareOutcome {
    preparedRelease release;
    base::Error err;
};
prepareOutcome slotPrepare(Installer& in, const base::Context& ctx, std::string_view bytes, std::string_view url);
prepareOutcome PrepareSlotFromOrigin(Installer& in, const base::Context& ctx, std::string_view catalogURL);

// The prepared plan id's next release, checked against its catalogs.
[[nodiscard]] base::Result<preparedRelease> slotPreparedRelease(Installer& in, std::string_view id);

}  // namespace orvelplan
