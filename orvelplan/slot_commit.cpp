#include "orvelplan/slot_commit.h"

#include <cctype>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/slot_files.h"
#include "orvelplan/slot_plan.h"
#include "orvelplan/store_layout.h"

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

Error slotVerifyTree(Installer& in, measurementCache& cache, const Manifest& catalog) {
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
            Error failed = base::errorf("inventario activo %s: %w", file.path, errUpdateRejected);
            if (!full) return failed;
            // A file that failed must be hashed again next time, whatever its fingerprint.
            cache.forget(key);
            failures.push_back(std::move(failed));
        }
        reportFiles(in, ++done, total);
    }
    return base::join(std::move(failures));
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
