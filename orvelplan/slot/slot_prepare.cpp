#include "orvelplan/slot/slot_prepare.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/patch_stage.h"
#include "orvelplan/slot/slot_retention.h"
#include "orvelplan/slot/slot_stage.h"
#include "orvelplan/store/store_layout.h"
#include "orvelplan/store/watchdog.h"

namespace orvelplan {

using base::errUpdateRejected;
using base::Error;

namespace {

bool sameActive(const slotState& a, const slotState& b) { return a.release == b.release && a.anchor == b.anchor; }

base::Result<std::uint64_t> freeBytes(Installer& in) {
    if (in.Options.SpaceAvailable) return in.Options.SpaceAvailable();
    return availableBytes(in.Root.path());
}

// Free space for the plan's files plus the margin, reclaiming retired
// transactions once when short.
Error checkSpace(Installer& in, std::uint64_t estimate, const stagePulse& pulse) {
    const std::uint64_t need = estimate + kSpaceMargin;
    auto free = freeBytes(in);
    if (free && *free < need) {
        if (Error err = reclaimRetired(in, pulse)) return base::join({base::errNoSpaceForUpdate, err});
        free = freeBytes(in);
    }
    if (!free) return base::join({base::errNoSpaceForUpdate, free.error()});
    if (*free < need) return base::errNoSpaceForUpdate;
    return Error();
}

}  // namespace

Error slotBuildPlan(Installer& in, const slotState& previous, const slotState& next, const Manifest& previousCatalog,
                    const Manifest& nextCatalog, const std::optional<slotPlan>& rollbackSource, bool trusted,
                    const stagePulse& pulse, std::string_view catalogURL) {
    if (!slotCompatible(previousCatalog, nextCatalog)) return errUpdateRejected;
    if (in.Options.UpdatePhase) in.Options.UpdatePhase("inventario");
    std::unordered_map<std::string_view, const File*> leftover;
    for (const File& f : previousCatalog.files) leftover.emplace(f.path, &f);
    slotPlan plan;
    plan.previous = previous;
    plan.next = next;

    measurementCache cache = loadMeasurements(in, store::kMeasurements, ".");
    // What the first installation wrote for the release it installed (the
    // base, previous here): the only files it may vouch for unread.
    std::map<std::string, measurement> placed;
    if (trusted) {
        auto fresh = readFresh(in);
        if (fresh && *fresh && (*fresh)->anchor == previous.anchor) placed = std::move((*fresh)->placed);
    }
    measurementPass pass = beginMeasurementPass(in);
    std::int64_t total = 0;
    for (const File& f : nextCatalog.files) total += f.size;
    const auto count = static_cast<std::int64_t>(nextCatalog.files.size());
    if (in.Options.FileProgress) in.Options.FileProgress(0, count, 0, total);

    std::uint64_t estimate = 0;
    std::int64_t processed = 0;
    base::Context ctx = in.ctx();
    for (std::size_t i = 0; i < nextCatalog.files.size(); ++i) {
        if (ctx.done()) return ctx.cause();
        const File& f = nextCatalog.files[i];
        const slotAsset want = assetOf(f);
        const File* o = nullptr;
        if (auto it = leftover.find(f.path); it != leftover.end()) {
            o = it->second;
            leftover.erase(it);
        }
        const std::string key = "./" + f.path;
        bool settled = false;
        if (o && assetOf(*o) == want) {
            // The catalogs agree: the cache may confirm the file unread.
            if (cachedInPass(in, key, pass, &cache, f)) {
                countAccepted(in, &cache, key);
                settled = true;
            } else if (auto p = placed.find(key);
                       p != placed.end() && trustInPass(in, key, pass, &cache, f, &p->second)) {
                ++in.Counters.TrustedFiles;
                settled = true;
            }
        }
        if (!settled) {
            std::optional<slotAsset> expected;
            if (o) expected = assetOf(*o);
            auto measured = slotMeasure(in, key, expected, &pass.folders, &cache);
            if (!measured) return base::errorf("%s: %w", f.path, measured.error());
            const std::optional<slotAsset>& c = measured->content;
            if ((o && c != expected) || (!o && c)) plan.rollbackable = false;
            if (c && *c == want) {
                ++in.Counters.VerifiedFiles;
            } else {
                std::string action;
                if (!o) {
                    if (c) return base::errorf("alta en ruta de usuario %s: %w", f.path, errUpdateRejected);
                    action = "add";
                } else {
                    action = assetOf(*o) == want ? "repair" : "replace";
                }
                plan.changes.push_back({f.path, action, c, want, measured->fingerprint, ""});
                estimate += static_cast<std::uint64_t>(f.size) + 4096;
            }
        }
        if (pulse) pulse();
        processed += f.size;
        if (in.Options.FileProgress) in.Options.FileProgress(static_cast<std::int64_t>(i) + 1, count, processed, total);
    }
    // What only the previous catalog listed goes, in its order.
    for (const File& r : previousCatalog.files) {
        if (!leftover.contains(r.path)) continue;
        if (isLauncherPath(r.path)) return errUpdateRejected;
        auto measured = slotMeasure(in, "./" + r.path, assetOf(r), &pass.folders, &cache);
        if (!measured) return measured.error();
        if (measured->content != assetOf(r)) plan.rollbackable = false;
        plan.changes.push_back({r.path, "delete", measured->content, std::nullopt, measured->fingerprint, ""});
        if (pulse) pulse();
    }
    if (rollbackSource && !plan.rollbackable) return errRollbackNeedsRepair;

    if (Error err = saveMeasurements(in, store::kMeasurements, cache)) return err;
    if (Error err = discardSlotWork(in)) return err;

    auto current = slotCurrent(in);
    if (!current) return current.error();
    if (*current && sameActive(previous, next) && plan.changes.empty()) return Error();

    if (Error err = checkSpace(in, estimate, pulse)) return err;
    auto retired = slotRef(in, store::kPreviousRef);
    if (!retired) return retired.error();
    plan.retired = *retired;

    auto id = randomHex(16);
    if (!id) return id.error();
    plan.id = *id;
    if (Error err = in.json(store::kWorkRef, slotReference{2, plan.id})) return err;
    if (Error err = slotCheckpoint(in, "slot-work")) return err;

    if (Error err = in.Root.mkdirAll(plan.tree())) return err;
    std::unordered_map<std::string_view, const File*> files;
    for (const File& f : nextCatalog.files) files.emplace(f.path, &f);
    std::optional<std::string> source;
    if (rollbackSource) source = rollbackSource->id;
    std::optional<patchMap> patches;
    if (!rollbackSource && !catalogURL.empty() &&
        std::any_of(plan.changes.begin(), plan.changes.end(), [](const slotChange& c) { return c.next.has_value(); })) {
        patches = patchMapFor(in, in.ctx(), catalogURL, next.anchor);
    }
    if (Error err = slotStage(in, plan, files, source, pulse, patches ? &*patches : nullptr)) return err;

    if (in.Options.UpdatePhase) in.Options.UpdatePhase("plan");
    auto bytes = json(plan);
    if (!bytes) return rejectedWith(bytes.error());
    if (bytes->size() > kPlanMax) return errUpdateRejected;
    if (Error err = in.write(store::transactionPlan(plan.id), *bytes)) return err;
    in.slotPrepared = std::make_shared<slotPlan>(std::move(plan));
    return slotCheckpoint(in, "slot-plan");
}

namespace {

prepareOutcome prepareUnderWatchdog(Installer& in, std::string_view bytes, std::string_view url,
                                    const stagePulse& pulse) {
    prepareOutcome out;
    auto fail = [&](Error err) {
        out.err = std::move(err);
        return out;
    };
    in.slotPrepared.reset();
    if (in.Options.UpdatePhase) in.Options.UpdatePhase("catalogos");

    // No preparation while a transaction is open.
    auto journal = in.checkedStat(store::kJournal);
    if (!journal) return fail(rejectedWith(journal.error()));
    if (*journal) return fail(errUpdateRejected);

    std::optional<localSlotCatalog> match;
    std::string fetched;
    if (!url.empty()) {
        match = in.matchReleaseHead(in.ctx(), url);
        if (!match) {
            auto body = in.fetch(in.ctx(), url, kCatalogEnvelopeMax, std::chrono::seconds(600));
            if (!body) return fail(in.ctx().done() ? in.ctx().cause() : base::errCatalogDownload);
            fetched = std::move(*body);
            bytes = fetched;
        }
    }
    slotCatalogRead candidate;
    if (match) {
        candidate.sequence = match->state.anchor.sequence;
        candidate.digest = match->state.anchor.digest;
        candidate.manifest = match->manifest;
    } else {
        auto read = readSlotCatalog(in, bytes, true, false);
        if (!read) return fail(read.error());
        candidate = std::move(*read);
    }
    const Anchor cand = candidate.anchor();

    auto highest = in.anchor();
    if (!highest) return fail(rejectedWith(highest.error()));
    if (cand.sequence < highest->sequence || (cand.sequence == highest->sequence && cand.digest != highest->digest)) {
        return fail(errUpdateRejected);
    }

    slotBaseState current;
    if (match) {
        current.state = match->state;
        current.catalog = match->manifest;
        if (match->base) {
            if (Error err = storeSlotCatalog(in, cand.sequence, cand.digest, match->bytes)) return fail(err);
            if (!in.Options.FullVerification) {
                auto fresh = in.checkedStat(store::kFresh);
                current.trusted = fresh && *fresh && (*fresh)->isRegular();
            }
        }
    } else {
        auto base = slotBase(in);
        if (!base) return fail(base.error());
        current = std::move(*base);
    }
    const Anchor& now = current.state.anchor;
    if (cand.sequence < now.sequence || (cand.sequence == now.sequence && cand.digest != now.digest)) {
        return fail(errUpdateRejected);
    }

    slotState next{2, ".", cand, std::nullopt};
    Manifest nextCatalog = candidate.manifest;
    if (current.state.hold && *current.state.hold == cand) {
        // The held release is offered again: repair what is installed instead.
        next = current.state;
        auto again = loadSlotCatalog(in, now, true);
        if (!again) return fail(again.error());
        nextCatalog = std::move(*again);
    } else {
        if (cand != now) {
            std::string_view raw = match ? std::string_view(match->bytes) : bytes;
            if (Error err = storeSlotCatalog(in, cand.sequence, cand.digest, raw)) return fail(err);
        }
        if (*highest != cand) {
            if (Error err = in.json(store::kHighest, cand)) return fail(err);
            if (Error err = slotCheckpoint(in, "slot-highest")) return fail(err);
        }
    }
    out.release = preparedRelease{Active{next.release, next.anchor}, nextCatalog};
    out.err =
        slotBuildPlan(in, current.state, next, current.catalog, nextCatalog, std::nullopt, current.trusted, pulse, url);
    return out;
}

}  // namespace

prepareOutcome slotPrepare(Installer& in, const base::Context& ctx, std::string_view bytes, std::string_view url) {
    prepareWatchdog watchdog(ctx, kPrepareWatchdogLimit);
    // The watchdog's context is the installer's for the whole preparation;
    // the caller's comes back afterwards.
    std::optional<base::Context> swapped(watchdog.context());
    std::swap(in.Context, swapped);
    prepareOutcome out = prepareUnderWatchdog(in, bytes, url, watchdog.progress());
    std::swap(in.Context, swapped);
    // Stalling, or the caller ending the work, explains any failure better.
    if (Error cause = watchdog.context().cause()) out.err = cause;
    return out;
}

prepareOutcome PrepareSlotFromOrigin(Installer& in, const base::Context& ctx, std::string_view catalogURL) {
    if (!in.slot || !in.origin(catalogURL)) return prepareOutcome{{}, base::errCatalogDownload};
    return slotPrepare(in, ctx, {}, catalogURL);
}

base::Result<preparedRelease> slotPreparedRelease(Installer& in, std::string_view id) {
    auto plan = slotReadPrepared(in);
    if (!plan) return base::fail(plan.error());
    if (plan->id != id) return base::fail(errUpdateRejected);
    auto catalog = slotPlanCatalogs(in, *plan, true);
    if (!catalog) return base::fail(catalog.error());
    return preparedRelease{Active{plan->next.release, plan->next.anchor}, std::move(*catalog)};
}

}  // namespace orvelplan
