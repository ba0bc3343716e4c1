#include "orvelplan/slot_retention.h"

#include <mutex>

#include "base/shared_errors.h"
#include "orvelplan/slot_plan.h"
#include "orvelplan/store_layout.h"

namespace orvelplan {

using base::Error;

namespace {
// The background reclaim and one started for space never run at once.
std::mutex reclaimMutex;
}  // namespace

Error reclaimRetired(Installer& in, const stagePulse& pulse) {
    std::lock_guard lock(reclaimMutex);
    auto info = in.checkedStat(store::kRetired);
    if (!info) return info.error();
    if (!*info) return Error();
    if (!(*info)->isDir()) return base::errUpdateRejected;
    auto entries = in.Root.list(store::kRetired);
    if (!entries) return entries.error();
    for (const DirEntry& e : *entries) {
        if (!validSlotID(e.name)) return base::errUpdateRejected;
        const std::string folder = store::retiredTransaction(e.name);
        auto st = in.checkedStat(folder);
        if (!st || !*st || !(*st)->isDir()) {
            return base::join({base::errUpdateRejected, st ? Error() : st.error()});
        }
        Error err = slotRemoveTreeWith(in, folder, [&](std::string_view file) {
            Error removed = slotRemove(in, file);
            if (removed && !removed.is(base::errNotFound)) return removed;
            if (pulse) pulse();
            return in.Options.Fault ? in.Options.Fault("slot-retired-file:" + std::string(file)) : Error();
        });
        if (err && !err.is(base::errNotFound)) return err;
    }
    return Error();
}

}  // namespace orvelplan
