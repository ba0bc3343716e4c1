#include "orvelplan/slot/slot_commit.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

using base::Error;
using base::errUpdateRejected;

namespace {

// One side of an older launcher's journal, as its active.json had it.
struct olderSide {
    int schema = 0;
    std::string release;
    Anchor anchor;

    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("release", release);
        v("anchor", anchor);
    }
};

// The journal of launchers that kept every release in a folder of its own.
struct olderJournal {
    std::optional<olderSide> previous;
    std::optional<olderSide> next;
    bool self = false;

    template <class V>
    void jsonFields(V& v) {
        v("previous", previous);
        v("next", next);
        v("self", self);
    }
};

// An older journal's side in the layout before slot transactions.
bool olderLayout(const std::optional<olderSide>& side) {
    return side && side->schema == 0 && olderLayoutRelease(side->release, side->anchor);
}

bool healthToken(std::string_view token) {
    if (token.size() != 32) return false;
    for (char c : token) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void reportPhase(const Installer& in, std::string_view phase) {
    if (in.Options.UpdatePhase) in.Options.UpdatePhase(phase);
}

void reportFiles(const Installer& in, std::int64_t done, std::int64_t total) {
    if (in.Options.FileProgress) in.Options.FileProgress(done, total, 0, 0);
}

}  // namespace

base::Result<std::optional<slotDecision>> slotReadJournal(Installer& in) {
    slotDecision d;
    if (Error err = in.readJSON(store::kJournal, d)) {
        if (err.is(base::errNotFound)) return std::optional<slotDecision>();
        // An older launcher's journal does not decode as ours; tell its kit apart.
        olderJournal older;
        if (in.readJSON(store::kJournal, older).ok() && (olderLayout(older.previous) || olderLayout(older.next))) {
            return base::fail(base::errLabSchema);
        }
        return base::fail(err);
    }
    if (d.schema != kJournalSchema || !validSlotID(d.id) || (d.phase != kJournalApply && d.phase != kJournalCommit)) {
        return base::fail(errUpdateRejected);
    }
    return std::optional<slotDecision>(std::move(d));
}

Error slotWriteJournal(Installer& in, const slotDecision& decision) {
    return in.json(store::kJournal, decision);
}

base::Result<bool> PendingSelf(Installer& in) {
    auto journal = slotReadJournal(in);
    if (!journal) return base::fail(journal.error());
    return *journal && (*journal)->self && (*journal)->phase == kJournalApply;
}

Error WriteBootstrapACK(Installer& in, std::string_view token) {
    if (!healthToken(token)) return errUpdateRejected;
    return slotWrite(in, store::healthFile(token), token);
}

int slotVerifyWorkerCount(int configured, std::size_t files) {
    int n = 1;
    if (configured > 0) {
        n = std::min(configured, 8);
    } else if (configured == 0) {
        n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    }
    return static_cast<int>(std::clamp<std::size_t>(files, 1, static_cast<std::size_t>(n)));
}

namespace {

Error rejectedFile(const File& file) {
    return base::errorf("inventario activo %s: %w", file.path, errUpdateRejected);
}

// One file after another on the caller's thread.
Error verifyTreeSerial(Installer& in, measurementCache& cache, const Manifest& catalog) {
    measurementPass pass = beginMeasurementPass(in);
    const auto total = static_cast<std::int64_t>(catalog.files.size());
    reportFiles(in, 0, total);
    const bool full = in.Options.FullVerification;
    std::vector<Error> failures;
    std::int64_t done = 0;
    for (const File& file : catalog.files) {
        base::Context ctx = in.ctx();
        if (ctx.done()) return ctx.cause();
        const std::string key = "./" + file.path;
        if (matchInPass(in, key, pass, &cache, file)) {
            countAccepted(in, &cache, key);
        } else {
            Error failed = rejectedFile(file);
            if (!full) return failed;
            // A file that failed must be hashed again next time, whatever its fingerprint.
            cache.forget(key);
            failures.push_back(std::move(failed));
        }
        reportFiles(in, ++done, total);
    }
    return base::join(std::move(failures));
}

// What checking one file gave, kept until the caller takes it in catalog order.
struct verifiedFile {
    bool accepted = false;
    InstallerCounters counts;          // what checking it counted
    bool changed = false;              // its measurement was stored or removed
    std::optional<measurement> entry;  // its measurement afterwards, when changed
};

// A file the cache did not confirm: its place in the catalog and its
// measurement when the walk reached it.
struct verifyJob {
    std::size_t index = 0;
    std::optional<measurement> known;
};

// matchFile on a worker against a cache of the file's own measurement only:
// the shared cache stays with the caller.
verifiedFile checkOnWorker(Installer& w, DirCache& folders, const File& file, const std::optional<measurement>& known) {
    const std::string key = "./" + file.path;
    measurementCache own;
    if (known) own.entries.emplace(key, *known);
    w.Counters = {};
    verifiedFile out;
    out.accepted = matchFile(w, key, &folders, &own, file);
    if (out.accepted) countAccepted(w, &own, key);
    out.counts = w.Counters;
    out.changed = own.dirty;
    if (const measurement* m = own.find(key); m && out.changed) out.entry = *m;
    return out;
}

// The walk with hashing workers. The caller's thread asks the cache for
// every file in order (a folder listing, no file opened) and hands the files
// it does not confirm to the workers; then it takes the results in catalog
// order: counts, cache changes, failures and progress. Every file's counts
// and cache change are its own (keys are unique), so taking them in order
// and stopping where the serial walk stops gives exactly what it gives.
Error verifyTreeParallel(Installer& in, measurementCache& cache, const Manifest& catalog, int count) {
    const std::size_t n = catalog.files.size();
    const auto total = static_cast<std::int64_t>(n);
    const bool full = in.Options.FullVerification;
    measurementPass pass = beginMeasurementPass(in);
    // in.Counters hold one file's counts at a time below; the walk's own are here.
    InstallerCounters counted = in.Counters;
    reportFiles(in, 0, total);

    std::vector<verifiedFile> results(n);
    std::vector<char> ready(n, 0);  // under mu while workers run
    std::vector<Error> failures;
    Error firstFailure;  // without FullVerification, the failure that ends the walk
    std::size_t taken = 0;

    // Takes the results before upto in order; false once the walk is over
    // short of the end (context ended, or the first failure without
    // FullVerification).
    auto take = [&](std::size_t upto) -> bool {
        while (taken < upto) {
            if (in.ctx().done()) return false;
            const File& file = catalog.files[taken];
            const std::string key = "./" + file.path;
            verifiedFile& r = results[taken];
            counted.merge(r.counts);
            if (r.changed) {
                if (r.entry) {
                    cache.store(key, *r.entry);
                } else {
                    cache.forget(key);
                }
            }
            if (!r.accepted) {
                Error failed = rejectedFile(file);
                if (!full) {
                    firstFailure = std::move(failed);
                    return false;
                }
                // A file that failed must be hashed again next time, whatever its fingerprint.
                cache.forget(key);
                failures.push_back(std::move(failed));
            }
            reportFiles(in, static_cast<std::int64_t>(++taken), total);
        }
        return true;
    };

    auto finish = [&]() -> Error {
        in.Counters = counted;
        if (firstFailure) return firstFailure;
        if (taken == n) return base::join(std::move(failures));
        Error cause = in.ctx().cause();
        return cause ? cause : errUpdateRejected;
    };

    std::vector<verifyJob> jobs;
    bool going = true;
    for (std::size_t k = 0; k < n && going; ++k) {
        if (in.ctx().done()) return finish();
        const File& file = catalog.files[k];
        const std::string key = "./" + file.path;
        in.Counters = {};
        if (cachedInPass(in, key, pass, &cache, file)) {
            countAccepted(in, &cache, key);
            results[k].accepted = true;
            results[k].counts = in.Counters;
            ready[k] = 1;
            if (taken == k) going = take(k + 1);
        } else {
            const measurement* m = cache.find(key);
            jobs.push_back({k, m ? std::optional<measurement>(*m) : std::nullopt});
        }
    }
    if (!going || jobs.empty()) return finish();

    auto scope = base::withCancel(in.ctx());
    std::vector<Installer> workers;
    const std::size_t threads = std::min(static_cast<std::size_t>(count), jobs.size());
    workers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        auto w = in.workerCopy(scope.ctx);
        if (!w) {
            for (Installer& made : workers) made.Close();
            in.Counters = counted;
            return w.error();
        }
        workers.push_back(std::move(*w));
    }

    std::mutex mu;
    std::condition_variable resultReady;
    std::size_t running = workers.size();
    std::atomic<std::size_t> next{0};
    // The earliest failing job without FullVerification: nothing after it counts.
    std::atomic<std::size_t> stopAfter{jobs.size()};
    std::vector<std::thread> pool;
    pool.reserve(workers.size());
    for (Installer& w : workers) {
        pool.emplace_back([&, &w = w] {
            DirCache folders;
            for (;;) {
                if (scope.ctx.done()) break;
                const std::size_t j = next.fetch_add(1);
                if (j >= jobs.size() || j > stopAfter.load()) break;
                const verifyJob& job = jobs[j];
                verifiedFile r = checkOnWorker(w, folders, catalog.files[job.index], job.known);
                if (!r.accepted && !full) {
                    std::size_t seen = stopAfter.load();
                    while (j < seen && !stopAfter.compare_exchange_weak(seen, j)) {
                    }
                }
                std::lock_guard lock(mu);
                results[job.index] = std::move(r);
                ready[job.index] = 1;
                resultReady.notify_one();
            }
            std::lock_guard lock(mu);
            --running;
            resultReady.notify_one();
        });
    }

    // The caller's thread alone changes the cache and reports progress.
    while (taken < n) {
        std::size_t upto = taken;
        {
            std::unique_lock lock(mu);
            resultReady.wait(lock, [&] { return ready[taken] != 0 || running == 0; });
            while (upto < n && ready[upto]) ++upto;
        }
        // Every worker ended and the next file's result never came: the context ended.
        if (upto == taken || !take(upto)) break;
    }
    scope.cancel();
    for (auto& t : pool) t.join();
    for (Installer& w : workers) w.Close();
    return finish();
}

// Whether two catalog files share a key; their checks would not be independent.
bool repeatedPath(const Manifest& catalog) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(catalog.files.size());
    for (const File& f : catalog.files) {
        if (!seen.insert(f.path).second) return true;
    }
    return false;
}

}  // namespace

Error slotVerifyTree(Installer& in, measurementCache& cache, const Manifest& catalog) {
    const int count = slotVerifyWorkerCount(in.Options.VerifyWorkers, catalog.files.size());
    if (count <= 1 || repeatedPath(catalog)) return verifyTreeSerial(in, cache, catalog);
    return verifyTreeParallel(in, cache, catalog, count);
}

slotVerified slotVerify(Installer& in, const Active& release) {
    reportPhase(in, "verificacion");
    slotVerified out;
    if (release.release != ".") {
        out.err = errUpdateRejected;
        return out;
    }
    auto catalog = loadSlotCatalog(in, release.anchor, true);
    if (!catalog) {
        out.err = catalog.error();
        return out;
    }
    out.catalog = std::move(*catalog);
    measurementCache cache = loadMeasurements(in, store::kMeasurements, ".");
    out.err = slotVerifyTree(in, cache, out.catalog);
    if (!out.err || in.Options.FullVerification) {
        if (Error saved = saveMeasurements(in, store::kMeasurements, cache)) out.err = base::join({out.err, saved});
    }
    return out;
}

}  // namespace orvelplan
