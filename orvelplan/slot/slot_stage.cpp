#include "orvelplan/slot/slot_stage.h"
#include "orvelplan/store/store_layout.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/net/range_fetch.h"
#include "orvelplan/slot/patch_stage.h"

namespace orvelplan {

using base::Error;

int stageWorkerCount(int configured, std::size_t files) {
    int n = configured == 0 ? 8 : std::clamp(configured, 1, 8);
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), files));
}

namespace {

struct StageResult {
    std::size_t index;
    std::string fingerprint;
    std::int64_t bytes = 0;  // the file's share of the byte total
};

// What the workers share: the results for the coordinator, and the byte and
// file counts behind FileProgress, all under one lock.
struct StageShared {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<StageResult> results;
    int running = 0;
    std::int64_t bytes = 0;  // reported so far, all files
    std::int64_t total = 0;  // what all files download, patches counted as planned
    std::int64_t filesDone = 0;
};

}  // namespace

Error slotStage(Installer& in, slotPlan& plan, const std::unordered_map<std::string_view, const File*>& files,
                const std::optional<std::string>& rollbackSource, const stagePulse& pulse, const patchMap* patches) {
    auto scope = base::withCancel(in.ctx());
    std::vector<std::size_t> work;
    std::int64_t total = 0;
    std::set<std::string> folders;
    for (std::size_t i = 0; i < plan.changes.size(); ++i) {
        const slotChange& c = plan.changes[i];
        if (!c.next) continue;
        std::string stage = plan.stage(c.path);
        std::string folder = stage.substr(0, stage.rfind('/'));
        if (folders.insert(folder).second) {
            if (Error err = slotParents(in, stage)) return err;
        }
        work.push_back(i);
        total += c.next->size;
    }
    if (work.empty()) return Error();

    if (in.Options.UpdatePhase) in.Options.UpdatePhase("stage");
    const auto fileCount = static_cast<std::int64_t>(work.size());
    if (in.Options.FileProgress) in.Options.FileProgress(0, fileCount, 0, total);
    if (in.Options.Fault) {
        if (Error err = in.Options.Fault("disk-write")) return err;
    }

    StageShared shared;
    shared.total = total;
    std::atomic<std::size_t> next{0};
    const int workers = stageWorkerCount(in.Options.StageWorkers, work.size());
    // A patch's chunks may come from any file the plan replaces or removes
    // (a moved file is found by its content).
    std::optional<patchSources> sources;
    if (patches && !rollbackSource) {
        std::vector<std::string> paths;
        for (const slotChange& c : plan.changes) {
            if (c.old && c.old->size > 0) paths.push_back("./" + c.path);
        }
        sources.emplace(std::move(paths));
    }
    shared.running = workers;
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (;;) {
                if (scope.ctx.done()) break;
                std::size_t k = next.fetch_add(1);
                if (k >= work.size()) break;
                const slotChange& c = plan.changes[work[k]];
                auto entry = files.find(c.path);
                if (entry == files.end()) {
                    scope.cancel(base::errorf("stage %s: %w", c.path, base::errUpdateRejected));
                    break;
                }
                const File& f = *entry->second;
                // Byte progress within a file: only what is new, capped at the
                // file's share of the total (its size, or what its patch
                // downloads). A patch given up keeps what it counted and the
                // whole file is counted after it.
                std::int64_t share = f.size;
                std::int64_t before = 0;  // counted by an attempt given up
                std::int64_t reported = 0;
                auto reshare = [&](std::int64_t now) {
                    std::lock_guard lock(shared.mu);
                    shared.total += now - share;
                    share = now;
                    if (in.Options.FileProgress)
                        in.Options.FileProgress(shared.filesDone, fileCount, shared.bytes, shared.total);
                };
                stageReport report = [&](std::int64_t read) {
                    std::lock_guard lock(shared.mu);
                    std::int64_t now = std::min(before + read, share);
                    if (now <= reported) return;
                    shared.bytes += now - reported;
                    reported = now;
                    if (in.Options.FileProgress)
                        in.Options.FileProgress(shared.filesDone, fileCount, shared.bytes, shared.total);
                };
                stageEntry e{f.path, f.url, f.size, f.sha256};
                const std::string stagePath = plan.stage(c.path);
                std::int64_t reused = 0;
                std::int64_t downloaded = f.size;
                base::Result<std::string> fp = base::fail(base::errUpdateRejected);
                bool staged = false;
                const patchEntry* pe = sources ? patches->find(f.sha256) : nullptr;
                if (pe) {
                    patchJob job{pe, &*sources, std::max(1, kRangeWorkersMax / workers), reshare};
                    auto patched = slotStagePatch(in, scope.ctx, stagePath, e, job, pulse, report);
                    if (patched) {
                        fp = std::move(patched->fingerprint);
                        reused = patched->reused;
                        downloaded = patched->downloaded;
                        staged = true;
                    } else if (scope.ctx.done() || patched.error().is(base::errNoSpaceForUpdate)) {
                        fp = base::fail(patched.error());
                        staged = true;
                    } else {
                        if (in.Options.UpdatePhase) in.Options.UpdatePhase("parche-descartado");
                        before = reported;
                        downloaded = before + f.size;
                        reshare(before + f.size);
                        if (Error err = slotRemove(in, stagePath)) {
                            fp = base::fail(err);
                            staged = true;
                        }
                    }
                }
                if (!staged) fp = slotStageFile(in, scope.ctx, stagePath, rollbackSource, pulse, report, e);
                if (!fp) {
                    scope.cancel(base::errorf("stage %s: %w", c.path, fp.error()));
                    break;
                }
                if (!rollbackSource && in.Options.Staged) in.Options.Staged(c.path, reused, downloaded);
                std::lock_guard lock(shared.mu);
                shared.results.push_back({work[k], std::move(*fp), share});
                shared.ready.notify_one();
            }
            std::lock_guard lock(shared.mu);
            --shared.running;
            shared.ready.notify_one();
        });
    }

    // The coordinator alone writes the plan and reports Progress.
    std::int64_t finished = 0;
    for (;;) {
        StageResult r;
        {
            std::unique_lock lock(shared.mu);
            shared.ready.wait(lock, [&] { return !shared.results.empty() || shared.running == 0; });
            if (shared.results.empty()) break;
            r = std::move(shared.results.front());
            shared.results.pop_front();
        }
        slotChange& c = plan.changes[r.index];
        c.staged = std::move(r.fingerprint);
        if (pulse) pulse();
        finished += r.bytes;
        std::lock_guard lock(shared.mu);
        if (in.Options.Progress) in.Options.Progress(finished, shared.total);
        ++shared.filesDone;
        if (in.Options.FileProgress) in.Options.FileProgress(shared.filesDone, fileCount, shared.bytes, shared.total);
    }
    for (auto& t : pool) t.join();
    // The first worker's failure, or the parent's cause; nothing when all went in.
    return scope.ctx.cause();
}

Error discardSlotWork(Installer& in) {
    auto work = slotRef(in, store::kWorkRef);
    if (!work) return work.error();
    if (work->empty()) return Error();
    auto previous = slotRef(in, store::kPreviousRef);
    if (!previous) return base::join({base::errUpdateRejected, previous.error()});
    if (*previous == *work) return base::errUpdateRejected;
    if (Error err =
            slotRemoveTreeWith(in, store::transaction(*work), [&](std::string_view p) { return slotRemove(in, p); })) {
        return err;
    }
    return slotRemove(in, store::kWorkRef);
}

}  // namespace orvelplan
