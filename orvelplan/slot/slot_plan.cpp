#include "orvelplan/slot/slot_plan.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/store/paths.h"
#include "orvelplan/store/store_layout.h"

namespace orvelplan {

using base::errUpdateRejected;
using base::Error;

const Error errMissingBaseCatalog = Error::make("falta el catalogo firmado de la base del kit");
const Error errRollbackNeedsRepair =
    Error::make("la version activa necesita reparacion antes de restaurar la anterior");

Error rejectedWith(const Error& cause) {
    // A cause that is the rejection already would only repeat its text.
    return cause.is(errUpdateRejected) ? cause : base::join({errUpdateRejected, cause});
}

Error slotCheckpoint(Installer& in, std::string_view point) {
    return in.Options.Fault ? in.Options.Fault(point) : Error();
}

bool isLauncherPath(std::string_view path) { return base::asciiLower(path) == "vuro.exe"; }

const slotChange* slotPlan::selfChange() const {
    for (const auto& c : changes) {
        if (isLauncherPath(c.path)) return &c;
    }
    return nullptr;
}

bool validSlotID(std::string_view id) {
    if (id.size() != 32) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool validSlot(const slotState& s) {
    return s.schema == 2 && s.release == "." && s.anchor.valid() &&
           (!s.hold || (s.hold->valid() && s.hold->sequence >= s.anchor.sequence));
}

bool sameSlot(const slotState& a, const slotState& b) {
    return a.release == b.release && a.anchor == b.anchor && a.hold == b.hold;
}

base::Result<slotCatalogRead> readSlotCatalog(Installer& in, std::string_view bytes, bool checkTime,
                                              bool allowRetired) {
    Digest digest{};
    auto m = in.slotCatalog(bytes, 0, checkTime, allowRetired, &digest);
    if (!m) return base::fail(errUpdateRejected);
    slotCatalogRead out;
    out.sequence = m->sequence;
    out.digest = base::hexEncode(digest);
    out.manifest = std::move(*m);
    return out;
}

Error storeSlotCatalog(Installer& in, std::int64_t /*sequence*/, std::string_view digest, std::string_view bytes) {
    const std::string path = store::catalog(digest);
    auto info = in.checkedStat(path);
    if (!info) return info.error();
    if (*info && (*info)->isRegular()) {
        auto stored = in.signedManifest(path);
        if (stored && sha256Hex(*stored) == sha256Hex(bytes)) return Error();
    }
    if (Error err = in.Root.mkdirAll(store::kCatalogs)) return err;
    if (Error err = in.write(path, bytes)) return err;
    return slotCheckpoint(in, "slot-catalog");
}

base::Result<Manifest> loadSlotCatalog(Installer& in, const Anchor& anchor, bool checkTime) {
    if (!anchor.valid()) return base::fail(errUpdateRejected);
    auto bytes = in.signedManifest(store::catalog(anchor.digest));
    if (!bytes) return base::fail(bytes.error());
    auto read = readSlotCatalog(in, *bytes, checkTime, true);
    if (!read) return base::fail(read.error());
    if (read->anchor() != anchor) return base::fail(errUpdateRejected);
    return std::move(read->manifest);
}

base::Result<std::optional<slotState>> slotCurrent(Installer& in) { return in.currentState(); }

base::Result<slotBaseState> slotBase(Installer& in) {
    auto current = slotCurrent(in);
    if (!current) return base::fail(current.error());
    if (*current) {
        auto catalog = loadSlotCatalog(in, (*current)->anchor, false);
        if (!catalog) return base::fail(catalog.error());
        return slotBaseState{**current, std::move(*catalog), false};
    }
    auto bytes = in.signedManifest(store::kBaseRelease);
    if (!bytes) {
        if (bytes.error().is(base::errNotFound)) return base::fail(errMissingBaseCatalog);
        return base::fail(bytes.error());
    }
    auto read = readSlotCatalog(in, *bytes, true, true);
    if (!read) return base::fail(read.error());
    if (Error err = storeSlotCatalog(in, read->sequence, read->digest, *bytes)) return base::fail(err);
    slotBaseState out;
    out.state = slotState{2, ".", read->anchor(), std::nullopt};
    out.catalog = std::move(read->manifest);
    if (!in.Options.FullVerification) {
        auto fresh = in.checkedStat(store::kFresh);
        out.trusted = fresh && *fresh && (*fresh)->isRegular();
    }
    return out;
}

bool slotCompatible(const Manifest& a, const Manifest& b) {
    std::unordered_map<std::string, std::string> spelling;
    auto agree = [&](const std::string& name) {
        auto [it, fresh] = spelling.emplace(base::asciiLower(name), name);
        return fresh || it->second == name;
    };
    for (const Manifest* m : {&a, &b}) {
        for (const File& f : m->files) {
            if (!agree(f.path)) return false;
            // every parent folder, spelled with a trailing "/"
            for (std::size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
                if (!agree(f.path.substr(0, slash + 1))) return false;
            }
        }
    }
    // A file in one place and a folder in another show as "x" and "x/":
    // those are different keys, so check them against each other too.
    for (const auto& [lower, name] : spelling) {
        if (lower.back() != '/' && spelling.contains(lower + "/")) return false;
    }
    return true;
}

base::Result<std::string> slotRef(Installer& in, std::string_view path) {
    slotReference ref;
    if (Error err = in.readJSON(path, ref)) {
        if (err.is(base::errNotFound)) return std::string();
        return base::fail(err);
    }
    if (ref.schema != 2 || !validSlotID(ref.id)) return base::fail(errUpdateRejected);
    return ref.id;
}

base::Result<slotPlan> readSlotPlan(Installer& in, std::string_view id) {
    if (!validSlotID(id)) return base::fail(errUpdateRejected);
    auto bytes = in.signedManifest(store::transactionPlan(id));
    if (!bytes) return base::fail(bytes.error());
    slotPlan plan;
    if (decode(*bytes, plan)) return base::fail(errUpdateRejected);
    bool retiredOK = plan.retired.empty() || (validSlotID(plan.retired) && plan.retired != plan.id);
    if (plan.id != id || plan.schema != 2 || !validSlot(plan.next) || !validSlot(plan.previous) || !retiredOK ||
        plan.changes.size() > kPlanChangesMax) {
        return base::fail(errUpdateRejected);
    }
    return plan;
}

base::Result<slotPlan> slotReadPrepared(Installer& in) {
    auto id = slotRef(in, store::kWorkRef);
    if (!id) return base::fail(rejectedWith(id.error()));
    if (id->empty()) return base::fail(errUpdateRejected);
    return readSlotPlan(in, *id);
}

base::Result<Manifest> slotPlanCatalogs(Installer& in, const slotPlan& plan, bool checkTime) {
    auto previous = loadSlotCatalog(in, plan.previous.anchor, false);
    if (!previous) return base::fail(previous.error());
    Manifest next;
    if (plan.next.anchor != plan.previous.anchor || checkTime) {
        auto loaded = loadSlotCatalog(in, plan.next.anchor, checkTime);
        if (!loaded) return base::fail(loaded.error());
        next = std::move(*loaded);
    } else {
        next = *previous;
    }
    std::unordered_map<std::string_view, const File*> inPrevious, inNext;
    for (const File& f : previous->files) inPrevious.emplace(f.path, &f);
    for (const File& f : next.files) inNext.emplace(f.path, &f);
    const bool oldRetiredOK = previous->sequence <= retiredThroughSequence();

    std::unordered_set<std::string_view> seen;
    for (const slotChange& c : plan.changes) {
        auto p = inPrevious.find(c.path);
        auto n = inNext.find(c.path);
        const File* prev = p == inPrevious.end() ? nullptr : p->second;
        const File* nxt = n == inNext.end() ? nullptr : n->second;
        bool pathOK = in.allowed(c.path) || (c.action == "delete" && oldRetiredOK && retiredRootFile(c.path, previous->sequence));
        bool ok = pathOK && seen.insert(c.path).second && validAsset(c.old) && validAsset(c.next) &&
                  c.next.has_value() == (nxt != nullptr) && (!nxt || *c.next == assetOf(*nxt)) &&
                  (!plan.rollbackable || !prev || (c.old && *c.old == assetOf(*prev)));
        if (ok) {
            if (c.action == "add") {
                ok = !prev && !c.old && !isLauncherPath(c.path);
            } else if (c.action == "delete") {
                ok = prev && !nxt && !isLauncherPath(c.path);
            } else if (c.action == "repair" || c.action == "replace") {
                ok = prev && nxt && c.old != c.next && (c.action == "repair") == (*c.next == assetOf(*prev));
            } else {
                ok = false;
            }
        }
        if (!ok) return base::fail(errUpdateRejected);
    }
    for (const File& f : previous->files) {
        if (!inNext.contains(f.path) && !seen.contains(f.path)) return base::fail(errUpdateRejected);
    }
    return next;
}

}  // namespace orvelplan
