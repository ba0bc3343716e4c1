// The journal of slot transactions, the verification of the active folder
// against its catalog, and the files a new launcher executable leaves to
// prove it started healthy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

inline constexpr std::string_view kJournalApply = "apply";    // the folder may hold old and new files
inline constexpr std::string_view kJournalCommit = "commit";  // the transaction is decided
inline constexpr int kJournalSchema = 2;

// The journal (store::kJournal): an open transaction.
struct slotDecision {
    int schema = 0;  // kJournalSchema; 0 until set, so a journal without one is refused
    std::string id;
    std::string phase;
    bool self = false;  // the plan replaces the launcher's own executable

    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("id", id);
        v("phase", phase);
        v("self", self);
    }
    bool operator==(const slotDecision&) const = default;
};

// The journal; none when no transaction is open. A journal with another
// schema, a bad id or an unknown phase is refused; the journal of an older
// launcher naming the per-release layout is base::errLabSchema.
[[nodiscard]] base::Result<std::optional<slotDecision>> slotReadJournal(Installer& in);
// Replaces the journal atomically and durably.
[[nodiscard]] base::Error slotWriteJournal(Installer& in, const slotDecision& decision);

// True while an open transaction replaces the launcher and is not decided yet.
[[nodiscard]] base::Result<bool> PendingSelf(Installer& in);

// The health file of a new launcher (store::healthFile) holding the token
// (32 lower-case hex digits; anything else is refused).
[[nodiscard]] base::Error WriteBootstrapACK(Installer& in, std::string_view token);

// Workers that hash files for slotVerifyTree: VerifyWorkers when positive
// (at most 8), 1 when negative, one per processor (at most 8) when 0; never
// more than the files, and at least 1.
[[nodiscard]] int slotVerifyWorkerCount(int configured, std::size_t files);

// Verifies every file of catalog in the folder, in order, through one
// measurement pass (TrustedFiles and VerifiedFiles start at 0). A file that
// does not match fails as "inventario activo <path>: actualizacion rechazada";
// the first failure ends the walk unless FullVerification is on, in which case
// the failing file's measurement is forgotten and every failure comes back joined.
//
// Files the cache does not confirm are hashed by slotVerifyWorkerCount
// workers, each with its own installer and folder set; their results are
// taken in catalog order on the caller's thread, which alone reports
// FileProgress and changes cache, so the result, the counters, the cache and
// the progress reports are those of the walk one file after another.
[[nodiscard]] base::Error slotVerifyTree(Installer& in, measurementCache& cache, const Manifest& catalog);

struct slotVerified {
    Manifest catalog;  // the release's catalog when it could be loaded
    base::Error err;
};
// Verifies the folder against the stored catalog of release (which must be
// "."), then saves the measurements when it passed or under FullVerification.
slotVerified slotVerify(Installer& in, const Active& release);

}  // namespace orvelplan
