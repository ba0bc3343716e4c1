#include "orvelplan/slot/slot_retention.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

using base::Error;

namespace {
// The background reclaim and one started for space never run at once.
std::mutex reclaimMutex;

// A leftover of a hand-over, and not a helper copy of keepPid.
bool handoverLeftover(std::string_view name, std::uint32_t keepPid) {
    std::uint32_t pid = 0;
    if (store::helperExecutableName(name, &pid)) return pid != keepPid;
    return store::launcherAsideName(name) || store::healthFileName(name);
}

// Failures that mean "in use": a running program's file cannot be deleted,
// nor one opened without delete sharing.
bool inUse(const Error& err) {
    return err.is(base::errPermission) || err.is(base::errSharing);
}
}  // namespace

Error reclaimHandoverFiles(Installer& in, std::uint32_t keepPid) {
    auto entries = in.Root.list(store::kFolder);
    if (!entries) return entries.error();
    std::vector<Error> failures;
    for (const DirEntry& e : *entries) {
        if (!handoverLeftover(e.name, keepPid)) continue;
        if (Error cause = in.ctx().cause()) return cause;
        const std::string path = std::string(store::kFolder) + "/" + e.name;
        // Only plain files with a single name; anything else is not ours to delete.
        auto info = slotStat(in, path);
        if (!info || !*info || (*info)->links > 1) continue;
        // Once: a file in use stays in use for longer than a retry would wait.
        Error err = in.Root.removeFile(path);
        if (err && !err.is(base::errNotFound) && !inUse(err)) failures.push_back(std::move(err));
    }
    return base::join(std::move(failures));
}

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
