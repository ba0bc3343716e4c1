// Slot transactions, as planned: the records of a plan, the catalogs kept in
// the store, the state a plan starts from, and the checks every reader of a
// stored plan runs first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orvelplan/catalog/update.h"
#include "orvelplan/slot/slot_files.h"
#include "orvelplan/store/installer.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

inline constexpr std::size_t kPlanMax = 94371840;  // bytes of a stored plan
inline constexpr std::size_t kPlanChangesMax = 300000;
inline constexpr std::string_view kLauncherPath = "Vuro.exe";

extern const base::Error errMissingBaseCatalog;  // "falta el catalogo firmado de la base del kit"
extern const base::Error errRollbackNeedsRepair;  // "la version activa necesita reparacion antes de restaurar la anterior"

// One planned change of one path.
struct slotChange {
    std::string path;
    std::string action;  // "add", "replace", "repair" or "delete"
    std::optional<slotAsset> old;
    std::optional<slotAsset> next;  // "new" in the document
    std::string before;             // fingerprint of the live file when measured
    std::string staged;             // fingerprint of the staged copy

    template <class V>
    void jsonFields(V& v) {
        v("path", path);
        v("action", action);
        v("old", old);
        v("new", next);
        v("before", before, omitEmpty);
        v("staged", staged, omitEmpty);
    }
    bool operator==(const slotChange&) const = default;
};

// One transaction.
struct slotPlan {
    int schema = 2;
    slotState previous;
    slotState next;
    bool rollbackable = true;
    std::vector<slotChange> changes;
    std::string id;
    std::string retired;

    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("previous", previous);
        v("next", next);
        v("rollbackable", rollbackable);
        v("changes", changes);
        v("id", id);
        v("retired", retired, omitEmpty);
    }

    // Its folder in the store, and a path's staged copy and backup there.
    std::string tree() const { return store::transaction(id); }
    std::string stage(std::string_view path) const { return store::stagedFile(id, path); }
    std::string backup(std::string_view path) const { return store::backupFile(id, path); }
    // The change of the launcher's own executable, if any.
    const slotChange* selfChange() const;
};

// The work and rollback references (store::kWorkRef, store::kPreviousRef).
struct slotReference {
    int schema = 0;
    std::string id;

    template <class V>
    void jsonFields(V& v) {
        v("schema", schema);
        v("id", id);
    }
};

using localSlotCatalog = storedCatalog;

// The rejection with its cause beside it, both recognisable (the cause alone
// when it is the rejection already).
base::Error rejectedWith(const base::Error& cause);
// The installer's checkpoint hook at a named durable step (success when unset).
base::Error slotCheckpoint(Installer& in, std::string_view point);
// The launcher's own executable, whatever its letter case.
bool isLauncherPath(std::string_view path);

bool validSlot(const slotState& s);
bool validSlotID(std::string_view id);
// Same release and anchor, and the same hold or none on both sides.
bool sameSlot(const slotState& a, const slotState& b);
inline slotAsset assetOf(const File& f) { return slotAsset{f.sha256, f.size}; }

struct slotCatalogRead {
    std::int64_t sequence = 0;
    std::string digest;
    Manifest manifest;
    Anchor anchor() const { return Anchor{sequence, digest}; }
};

[[nodiscard]] base::Result<slotCatalogRead> readSlotCatalog(Installer& in, std::string_view bytes, bool checkTime,
                                                            bool allowRetired);
[[nodiscard]] base::Error storeSlotCatalog(Installer& in, std::int64_t sequence, std::string_view digest,
                                           std::string_view bytes);
[[nodiscard]] base::Result<Manifest> loadSlotCatalog(Installer& in, const Anchor& anchor, bool checkTime);

// The current state; none when nothing is active.
[[nodiscard]] base::Result<std::optional<slotState>> slotCurrent(Installer& in);

struct slotBaseState {
    slotState state;
    Manifest catalog;
    bool trusted = false;  // right after a first installation: what it wrote may be trusted unread
};
[[nodiscard]] base::Result<slotBaseState> slotBase(Installer& in);

// True when both catalogs spell every file and folder the same way.
bool slotCompatible(const Manifest& a, const Manifest& b);

// The id a reference file names; empty when the file is missing.
[[nodiscard]] base::Result<std::string> slotRef(Installer& in, std::string_view path);
[[nodiscard]] base::Result<slotPlan> readSlotPlan(Installer& in, std::string_view id);
[[nodiscard]] base::Result<slotPlan> slotReadPrepared(Installer& in);
// Checks a stored plan against its catalogs and returns the next catalog.
[[nodiscard]] base::Result<Manifest> slotPlanCatalogs(Installer& in, const slotPlan& plan, bool checkTime);

}  // namespace orvelplan
