#include "orvelplan/slot/slot_moves.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/store/file_reader.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

using base::Error;
using base::errUpdateRejected;

int slotMoveWorkerCount(int configured, std::size_t changes) {
    int n = configured == 0 ? 4 : std::clamp(configured, 1, 8);
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), changes));
}

namespace {

std::string livePath(std::string_view path) {
    return "./" + std::string(path);
}

}  // namespace

Error slotParallel(Installer& in, const slotPlan& plan, std::string_view label, const slotStep& step) {
    auto scope = base::withCancel(in.ctx());
    const int count = slotMoveWorkerCount(in.Options.MoveWorkers, plan.changes.size());
    std::mutex mu;  // checkpoints and counter merges
    std::vector<Installer> workers;
    workers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto w = in.workerCopy(scope.ctx);
        if (!w) return w.error();
        // The workers' checkpoints reach the caller's hook one at a time.
        if (in.Options.Fault) {
            w->Options.Fault = [&in, &mu](std::string_view point) {
                std::lock_guard lock(mu);
                return in.Options.Fault(point);
            };
        }
        workers.push_back(std::move(*w));
    }

    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    pool.reserve(workers.size());
    for (Installer& w : workers) {
        pool.emplace_back([&, &w = w] {
            DirCache folders;
            for (;;) {
                if (scope.ctx.done()) break;
                const std::size_t k = next.fetch_add(1);
                if (k >= plan.changes.size()) break;
                if (Error err = step(w, k, folders)) {
                    scope.cancel(base::errorf("%s %s: %w", label, plan.changes[k].path, err));
                    break;
                }
            }
            std::lock_guard lock(mu);
            in.Counters.merge(w.Counters);
        });
    }
    for (auto& t : pool) t.join();
    for (Installer& w : workers) w.Close();
    return scope.ctx.cause();
}

Error slotCheckIn(Installer& in, std::string_view path, const std::optional<slotAsset>& want,
                  std::string_view knownFingerprint, DirCache* folders) {
    OpenFile file;
    Error opened = retrySharing(in.ctx(), [&]() -> Error {
        auto f = slotOpen(in, path, folders);
        if (!f) return f.error();
        file = std::move(*f);
        return Error();
    });
    if (opened) {
        if (opened.is(base::errNotFound) && !want) return Error();
        return opened;
    }
    Error err = want ? slotExpected(in, file, want, knownFingerprint) : errUpdateRejected;
    return base::join({err, file.close()});
}

Error slotPreflight(Installer& in, const slotPlan& plan, bool backupExists) {
    return slotParallel(in, plan, "preflight", [&](Installer& w, std::size_t i, DirCache& folders) -> Error {
        const slotChange& c = plan.changes[i];
        if (Error err = slotCheckIn(w, livePath(c.path), c.old, c.before, &folders)) return err;
        if (backupExists) {
            if (Error err = slotCheckIn(w, plan.backup(c.path), std::nullopt, "", &folders)) return err;
        }
        return slotCheckIn(w, plan.stage(c.path), c.next, c.staged, &folders);
    });
}

base::Result<std::string> slotMoveAsset(Installer& in, std::string_view from, std::string_view to,
                                        const std::optional<slotAsset>& want, std::string_view knownFingerprint,
                                        bool replace, DirCache* folders) {
    OpenFile file;
    Error opened = retrySharing(in.ctx(), [&]() -> Error {
        auto f = slotOpen(in, from, folders, true);
        if (!f) return f.error();
        file = std::move(*f);
        return Error();
    });
    if (opened) return base::fail(opened);
    Error err = slotExpected(in, file, want, knownFingerprint);
    if (!err && !replace) err = slotCheckIn(in, to, std::nullopt, "", folders);
    if (err) return base::fail(base::join({err, file.close()}));
    auto moved = slotRename(in, file, from, to);
    Error closed = file.close();
    if (!moved) return base::fail(base::join({moved.error(), closed}));
    if (closed) return base::fail(closed);
    return moved;
}

base::Result<std::optional<std::string>> slotMove(Installer& in, const slotPlan& plan, const slotChange& change,
                                                  DirCache* folders) {
    const std::string live = livePath(change.path);
    if (change.old) {
        const std::string backup = plan.backup(change.path);
        if (Error err = slotParents(in, backup)) return base::fail(err);
        auto moved = slotMoveAsset(in, live, backup, change.old, change.before, false, folders);
        if (!moved) return base::fail(moved.error());
        if (Error err = slotCheckpoint(in, "slot-backup:" + change.path)) return base::fail(err);
    }
    if (!change.next) return std::optional<std::string>();
    if (Error err = slotParents(in, live)) return base::fail(err);
    auto installed = slotMoveAsset(in, plan.stage(change.path), live, change.next, change.staged, false, folders);
    if (!installed) return base::fail(installed.error());
    if (Error err = slotCheckpoint(in, "slot-install:" + change.path)) return base::fail(err);
    return std::optional<std::string>(std::move(*installed));
}

Error slotReplace(Installer& in, const slotPlan& plan, measurementCache& cache) {
    const slotChange* c = plan.selfChange();
    // The folder must never be left without a launcher.
    if (!c || !c->next) return errUpdateRejected;
    const std::string live = livePath(c->path);
    OpenFile held;
    if (c->old) {
        const std::string backup = plan.backup(c->path);
        const std::string part = store::temporary(backup);
        if (Error err = slotParents(in, backup)) return err;
        // A copy an interrupted attempt left behind is incomplete by definition.
        if (Error err = slotRemove(in, part)) return err;
        Error opened = retrySharing(in.ctx(), [&]() -> Error {
            auto f = slotOpen(in, live, nullptr, true);
            if (!f) return f.error();
            held = std::move(*f);
            return Error();
        });
        if (opened) return opened;
        fileReader src(held);
        auto copied = slotWriteAsset(in, in.ctx(), part, src, *c->old);
        if (!copied) return base::join({copied.error(), held.close()});
        if (Error err = slotCheckpoint(in, "slot-bootstrap-part")) return base::join({err, held.close()});
        auto moved = slotMoveAsset(in, part, backup, c->old, *copied, false);
        if (!moved) return base::join({moved.error(), held.close()});
        if (Error err = slotCheckpoint(in, "slot-bootstrap-backup")) return base::join({err, held.close()});
        // The backup is complete and checked, so the lease has done its job. Windows refuses to
        // rename over a file that still has an open handle, ours included.
        if (Error err = held.close()) return err;
    }
    auto installed = slotMoveAsset(in, plan.stage(c->path), live, c->next, c->staged, c->old.has_value());
    if (!installed) return installed.error();
    cache.store(live, measurement{*installed, c->next->sha256, false});
    return slotCheckpoint(in, "slot-bootstrap");
}

}  // namespace orvelplan
