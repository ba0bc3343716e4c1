// The exported verification entries of the engine: the whole folder against
// a release's catalog, and the release a prepared transaction leads to.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/store/installer.h"

namespace orvelplan {

// Verifies the folder against the catalog of release (sequence, digest).
[[nodiscard]] base::Error VerifyRelease(Installer& in, std::string_view release, std::int64_t sequence,
                                        std::string_view digest);
// The release and catalog the prepared transaction id leads to.
[[nodiscard]] base::Result<preparedRelease> PreparedRelease(Installer& in, std::string_view id);

}  // namespace orvelplan
