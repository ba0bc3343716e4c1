#include "orvelplan/slot/verify_release.h"

#include <string>

#include "base/shared_errors.h"
#include "orvelplan/slot/slot_commit.h"

namespace orvelplan {

// Only slot stores remain; any other store is refused rather than guessed at.
base::Error VerifyRelease(Installer& in, std::string_view release, std::int64_t sequence, std::string_view digest) {
    if (!in.slot) return base::errUpdateRejected;
    return slotVerify(in, Active{std::string(release), Anchor{sequence, std::string(digest)}}).err;
}

base::Result<preparedRelease> PreparedRelease(Installer& in, std::string_view id) {
    if (!in.slot) return base::fail(base::errUpdateRejected);
    return slotPreparedRelease(in, id);
}

}  // namespace orvelplan
