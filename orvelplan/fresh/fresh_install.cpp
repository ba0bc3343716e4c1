#include "orvelplan/fresh/fresh_install.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/catalog/publish.h"
#include "orvelplan/net/url.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/store/store_layout.h"
#include "orvelplan/store/watchdog.h"

namespace orvelplan {

using base::Error;
using base::errUpdateRejected;

base::Result<std::optional<freshState>> readFresh(Installer& in) {
    auto info = in.checkedStat(store::kFresh);
    if (!info) return base::fail(rejectedWith(info.error()));
    if (!*info) return std::optional<freshState>();
    auto bytes = in.signedManifest(store::kFresh);
    if (!bytes) return base::fail(rejectedWith(bytes.error()));
    freshState s;
    if (Error err = decode(*bytes, s)) return base::fail(rejectedWith(err));
    if (s.schema != 1 || !s.anchor.valid() || s.done.size() > kPacksMax || s.placed.size() > kMeasurementEntriesMax) {
        return base::fail(errUpdateRejected);
    }
    for (const std::string& d : s.done) {
        if (!lowerHexDigest(d)) return base::fail(errUpdateRejected);
    }
    return std::optional<freshState>(std::move(s));
}

Error freshFolder(Installer& in) {
    auto entries = in.Root.list(".");
    if (!entries) return entries.error();
    const std::string launcher = base::asciiLower(kLauncherPath);
    for (const DirEntry& e : *entries) {
        const std::string name = base::asciiLower(e.name);
        if (name != launcher && name != "orvel.ini" && name != store::kFolder) return base::errFreshNeedsEmptyFolder;
    }
    return Error();
}

std::string packsEndpoint(std::string_view catalogURL) {
    auto u = parseURL(catalogURL);
    if (!u || u->path != "/.release.json" || catalogURL.ends_with('?')) return {};
    u->path = "/.packs.json";
    return u->str();
}

base::Result<packIndex> verifyPackIndex(Installer& in, std::string_view envelope, std::int64_t sequence,
                                        std::string_view digest) {
    auto payload = verifiedPayload(envelope, in.Options.Public, kPackIndexTag, kPackIndexMax, kPackIndexMax);
    if (!payload) return base::fail(rejectedWith(payload.error()));
    packIndex idx;
    if (Error err = decode(*payload, idx)) return base::fail(rejectedWith(err));
    if (idx.schema != 1 || idx.channel != "orvel" || !idx.anchor.valid()) return base::fail(errUpdateRejected);
    // An index made for an older release still serves most of the files.
    if (idx.anchor.sequence > sequence || (idx.anchor.sequence == sequence && idx.anchor.digest != digest)) {
        return base::fail(errUpdateRejected);
    }
    if (in.unixNow() >= idx.expires_at || idx.expires_at > kMaxSequence) return base::fail(errUpdateRejected);
    if (idx.packs.empty() || idx.packs.size() > kPacksMax) return base::fail(errUpdateRejected);
    std::unordered_set<std::string> seen;
    std::int64_t total = 0;
    for (const pack& p : idx.packs) {
        if (!lowerHexDigest(p.sha256) || !seen.insert(p.sha256).second) return base::fail(errUpdateRejected);
        if (p.size < 1 || p.size > kPackSizeMax) return base::fail(errUpdateRejected);
        auto u = parseURL(p.url);
        if (!u || p.url.ends_with('?') || !in.origin(p.url) || u->path != "/packs/" + p.sha256 + ".tar.gz") {
            return base::fail(errUpdateRejected);
        }
        total += p.size;
    }
    if (total > kPacksTotalMax) return base::fail(errUpdateRejected);
    return idx;
}

std::optional<packIndex> packIndexFor(Installer& in, const base::Context& ctx, std::string_view catalogURL,
                                      std::int64_t sequence, std::string_view digest) {
    const std::string url = packsEndpoint(catalogURL);
    if (url.empty()) return std::nullopt;
    auto bytes = in.fetch(ctx, url, kPackIndexMax, std::chrono::seconds(30));
    if (!bytes) {
        if (in.Options.UpdatePhase) in.Options.UpdatePhase("paquetes-sin-indice");
        return std::nullopt;
    }
    auto idx = verifyPackIndex(in, *bytes, sequence, digest);
    if (!idx) {
        if (in.Options.UpdatePhase) in.Options.UpdatePhase("paquetes-indice-rechazado");
        return std::nullopt;
    }
    return std::move(*idx);
}

Error installPack(Installer& in, const base::Context& ctx, std::string_view url, std::string_view sha256,
                  std::int64_t size, freshTargets& targets, const packCounter& count, const freshPlacement& place) {
    const std::string part = store::packPart(sha256);
    // The folders this pack writes into, flushed once each before the pack
    // counts as done: files are created in place, and their names must not
    // vanish in a crash once the state says they were placed.
    std::set<std::string> folders;
    const freshPlacement placed = [&](const std::string& key, const std::string& fingerprint,
                                      const std::string& sha) {
        std::string_view path = key;
        if (path.starts_with("./")) path.remove_prefix(2);
        const auto slash = path.rfind('/');
        folders.emplace(slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash));
        if (place) place(key, fingerprint, sha);
    };
    Error err = fetchPack(in, ctx, url, sha256, size, count, part);
    if (!err) {
        if (Error fault = slotCheckpoint(in, "pack-extract")) return fault;
        err = extractPack(in, ctx, part, targets, placed);
    }
    if (ctx.done()) return ctx.cause();
    if (!err || err.is(errInvalidPack)) {
        // A damaged pack is given up: the ordinary update fetches its files one by one.
        if (err && in.Options.UpdatePhase)
            in.Options.UpdatePhase("paquete-omitido:" + std::string(sha256.substr(0, 12)));
        for (const std::string& folder : folders) {
            if (Error synced = in.Root.syncFolder(folder)) return synced;
        }
        return slotRemove(in, part);
    }
    if (isRetryable(err)) return base::join({base::errCatalogDownload, err});
    return err;
}

namespace {

// The measurement document now holds these placements; the state need not
// carry them any more. Others (written before a kill, never saved) stay.
void settlePlaced(freshState& state, const measurementCache& cache) {
    std::erase_if(state.placed, [&](const auto& e) {
        const measurement* m = cache.find(e.first);
        return m && *m == e.second;
    });
}

base::Result<std::uint64_t> freeBytes(Installer& in) {
    if (in.Options.SpaceAvailable) return in.Options.SpaceAvailable();
    return availableBytes(in.Root.path());
}

// What the workers of one installPacks share; mu is the progress lock.
struct packProgress {
    std::mutex mu;
    std::int64_t bytes = 0;
    std::int64_t bytesTotal = 0;
    std::int64_t filesTotal = 0;
    std::unordered_set<std::string> placed;
    base::MonoTime lastSave;

    void report(Installer& in) {
        if (in.Options.InstallProgress) {
            in.Options.InstallProgress(static_cast<std::int64_t>(placed.size()), filesTotal,
                                       std::clamp<std::int64_t>(bytes, 0, bytesTotal), bytesTotal);
        }
    }
};

}  // namespace

Error installPacks(Installer& in, const base::Context& ctx, const packIndex& index, freshState& state,
                   measurementCache& cache, const std::function<void()>& pulse, const Manifest& catalog) {
    freshTargets targets(catalog);
    packProgress progress;
    std::uint64_t needed = 0;
    for (const File& f : catalog.files) {
        if (!isLauncherPath(f.path)) ++progress.filesTotal;
        if (!cache.find("./" + f.path)) needed += static_cast<std::uint64_t>(f.size);
    }
    const std::unordered_set<std::string> done(state.done.begin(), state.done.end());
    std::vector<const pack*> pending;
    std::int64_t largest = 0;
    for (const pack& p : index.packs) {
        if (done.contains(p.sha256)) continue;
        pending.push_back(&p);
        largest = std::max(largest, p.size);
        progress.bytesTotal += p.size;
    }
    if (pending.empty()) return Error();

    int workers =
        in.Options.StageWorkers == 0 ? kPackWorkersMax : std::clamp(in.Options.StageWorkers, 1, kPackWorkersMax);
    workers = std::min(workers, static_cast<int>(pending.size()));

    const std::uint64_t need =
        static_cast<std::uint64_t>(workers) * static_cast<std::uint64_t>(largest) + needed + kFreshSpaceMargin;
    auto free = freeBytes(in);
    if (!free) return base::join({base::errNoSpaceForUpdate, free.error()});
    if (*free < need) return base::errNoSpaceForUpdate;

    if (Error err = slotParents(in, store::packPart(pending.front()->sha256))) return err;
    if (in.Options.UpdatePhase) in.Options.UpdatePhase("paquetes");

    base::CancelScope scope = base::withCancel(ctx);
    // Workers report phases too; the callback sees one call at a time.
    std::mutex phaseMu;
    auto phase = in.Options.UpdatePhase;
    if (phase) {
        in.Options.UpdatePhase = [&phaseMu, phase](std::string_view name) {
            std::lock_guard lock(phaseMu);
            phase(name);
        };
    }

    const packCounter count = [&](std::int64_t delta) {
        if (delta > 0 && pulse) pulse();
        std::lock_guard lock(progress.mu);
        progress.bytes += delta;
        progress.report(in);
    };
    const freshPlacement place = [&](const std::string& key, const std::string& fingerprint,
                                     const std::string& sha256) {
        std::lock_guard lock(progress.mu);
        if (!fingerprint.empty()) {
            const measurement m{fingerprint, sha256, false};
            cache.store(key, m);
            state.placed.insert_or_assign(key, m);
        }
        progress.placed.insert(key);
        progress.report(in);
    };
    {
        std::lock_guard lock(progress.mu);
        progress.lastSave = in.Options.Now->monoNow();
        progress.report(in);
    }

    std::atomic<std::size_t> next{0};
    auto work = [&] {
        while (!scope.ctx.done()) {
            const std::size_t i = next++;
            if (i >= pending.size()) return;
            const pack& p = *pending[i];
            if (Error err = installPack(in, scope.ctx, p.url, p.sha256, p.size, targets, count, place)) {
                scope.cancel(err);
                return;
            }
            std::lock_guard lock(progress.mu);
            state.done.push_back(p.sha256);
            Error err = in.json(store::kFresh, state);
            const base::MonoTime now = in.Options.Now->monoNow();
            if (!err && now - progress.lastSave >= kFreshMeasurementInterval) {
                err = saveMeasurements(in, store::kMeasurements, cache);
                if (!err) settlePlaced(state, cache);
                progress.lastSave = now;
            }
            if (err) {
                scope.cancel(err);
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    in.Options.UpdatePhase = phase;
    Error cause = scope.ctx.cause();
    scope.cancel();
    return cause;
}

namespace {

Error installUnderWatchdog(Installer& in, std::string_view catalogURL, std::optional<freshState> fresh,
                           const std::function<void()>& pulse) {
    if (in.Options.UpdatePhase) in.Options.UpdatePhase("instalacion");
    const base::Context ctx = in.ctx();

    auto bytes = in.fetch(ctx, catalogURL, kCatalogEnvelopeMax, std::chrono::minutes(10));
    if (!bytes) return ctx.done() ? ctx.cause() : base::errCatalogDownload;
    auto catalog = readSlotCatalog(in, *bytes, true, false);
    if (!catalog) return catalog.error();
    const Anchor target = catalog->anchor();

    auto highest = in.anchor();
    if (!highest) return rejectedWith(highest.error());
    if (highest->sequence > target.sequence ||
        (highest->sequence == target.sequence && highest->digest != target.digest)) {
        return errUpdateRejected;
    }
    if (*highest != target) {
        if (Error err = in.json(store::kHighest, target)) return err;
    }

    freshState state = fresh ? std::move(*fresh) : freshState{1, {}, {}, false};
    // What was written for another release is not this catalog's to vouch
    // for: those files are measured like any other.
    if (state.anchor != target) state.placed.clear();
    state.anchor = target;
    if (Error err = in.json(store::kFresh, state)) return err;
    if (Error err = slotCheckpoint(in, "fresh-state")) return err;

    measurementCache cache = loadMeasurements(in, store::kMeasurements, ".");
    if (auto index = packIndexFor(in, ctx, catalogURL, target.sequence, target.digest)) {
        if (Error err = installPacks(in, ctx, *index, state, cache, pulse, catalog->manifest)) {
            return base::join({err, saveMeasurements(in, store::kMeasurements, cache)});
        }
    }

    if (Error err = saveMeasurements(in, store::kMeasurements, cache)) return err;
    settlePlaced(state, cache);
    if (Error err = slotRemoveTreeWith(in, store::kPacks, [&](std::string_view p) { return slotRemove(in, p); })) {
        return err;
    }
    if (Error err = in.write(store::kBaseRelease, *bytes)) return err;
    if (Error err = slotCheckpoint(in, "fresh-base")) return err;

    // placed keeps only what a killed run wrote and never saved, for the plan.
    state.complete = true;
    state.done.clear();
    return in.json(store::kFresh, state);
}

}  // namespace

Error InstallFromOrigin(Installer& in, const base::Context& ctx, std::string_view catalogURL) {
    if (!in.slot || !in.origin(catalogURL)) return base::errCatalogDownload;
    auto fresh = readFresh(in);
    if (!fresh) return fresh.error();
    auto current = slotCurrent(in);
    if (!current) return current.error();
    if (*current) return Error();
    if (*fresh && (*fresh)->complete) {
        if (in.Options.UpdatePhase) in.Options.UpdatePhase("instalacion");
        return Error();
    }
    auto journal = slotReadJournal(in);
    if (!journal) return rejectedWith(journal.error());
    if (*journal) return errUpdateRejected;
    if (!*fresh) {
        auto base = in.checkedStat(store::kBaseRelease);
        if (!base) return base.error();
        if (*base) return Error();
        if (Error err = freshFolder(in)) return err;
    }

    prepareWatchdog watchdog(ctx, kPrepareWatchdogLimit);
    // The watchdog's context is the installer's for the whole installation;
    // the caller's comes back afterwards.
    const std::optional<base::Context> previous = in.Context;
    in.Context = watchdog.context();
    Error err = installUnderWatchdog(in, catalogURL, std::move(*fresh), watchdog.progress());
    in.Context = previous;
    // Stalling, or the caller ending the work, explains any failure better.
    if (Error cause = watchdog.context().cause()) err = cause;
    return err;
}

}  // namespace orvelplan
