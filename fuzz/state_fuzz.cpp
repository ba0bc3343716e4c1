// The engine's own documents as it reads them back from the store of an installation folder: the active release,
// the highest anchor, the journal, the work reference, a transaction's plan, the fresh installation's state and the
// measurements. The first byte chooses the document; the rest is written as that file and read by the engine's
// reader. A refusal must be errUpdateRejected (or errLabSchema for an older launcher's layout); an accepted
// document must keep its rules, and written out from its own encoding it must read back the same.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/shared_errors.h"
#include "base/text.h"
#include "orvelplan/catalog/json.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/store/installer.h"

namespace {

using namespace orvelplan;

constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";

[[noreturn]] void fault(const char* what, std::string_view doc) {
    std::fprintf(stderr, "state fuzz: %s\ndocument: %.*s\n", what, static_cast<int>(doc.size()), doc.data());
    std::abort();
}

struct World {
    std::filesystem::path dir;
    std::optional<Installer> in;
};

World& world() {
    static World* w = [] {
        auto* w = new World;
        char dir[] = "/dev/shm/state-fuzz-XXXXXX";
        if (!mkdtemp(dir)) fault("no temporary folder", dir);
        w->dir = dir;
        PublicKey key{};
        key[0] = 1;
        const std::string origins[] = {"https://o.example"};
        auto in = OpenSlotInstaller(w->dir, key, origins, [](std::string_view) { return true; });
        if (!in) fault("the installer does not open", in.error().text());
        w->in.emplace(std::move(*in));
        std::filesystem::create_directories(w->dir / store::transaction(kID));
        return w;
    }();
    return *w;
}

void put(std::string_view path, std::string_view bytes) {
    std::ofstream f(world().dir / path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) fault("a store file does not write", path);
}

void refused(const base::Error& err, std::string_view doc) {
    if (!err.is(base::errUpdateRejected) && !err.is(base::errLabSchema)) fault("a refusal of another kind", doc);
}

// Reads the document at path with read, checks it with valid, then writes its encoding and reads that again.
template <class T, class Read, class Valid>
void roundTrip(std::string_view path, std::string_view doc, Read read, Valid valid) {
    put(path, doc);
    base::Result<T> got = read();
    if (!got) {
        refused(got.error(), doc);
        return;
    }
    if (!valid(*got)) fault("an accepted document breaks its rules", doc);
    auto encoded = json(*got);
    if (!encoded) fault("an accepted document does not encode", doc);
    put(path, *encoded);
    base::Result<T> again = read();
    if (!again) fault("the encoding of an accepted document is refused", *encoded);
    auto twice = json(*again);
    if (!twice || *twice != *encoded) fault("the encoding reads back differently", *encoded);
}

bool validRef(const std::string& id) {
    return validSlotID(id);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);
    Installer& in = *world().in;
    switch (data[0] % 7) {
        case 0:
            roundTrip<slotState>(
                store::kActive, doc,
                [&]() -> base::Result<slotState> {
                    auto s = in.currentState();
                    if (!s) return base::fail(s.error());
                    if (!*s) fault("a written active document reads as missing", store::kActive);
                    return **s;
                },
                [](const slotState& s) { return validSlot(s); });
            break;
        case 1:
            roundTrip<Anchor>(
                store::kHighest, doc, [&] { return in.anchor(); }, [](const Anchor& a) { return a.valid(); });
            break;
        case 2:
            roundTrip<slotDecision>(
                store::kJournal, doc,
                [&]() -> base::Result<slotDecision> {
                    auto j = slotReadJournal(in);
                    if (!j) return base::fail(j.error());
                    if (!*j) fault("a written journal reads as missing", store::kJournal);
                    return **j;
                },
                [](const slotDecision& d) {
                    return d.schema == kJournalSchema && validSlotID(d.id) &&
                           (d.phase == kJournalApply || d.phase == kJournalCommit);
                });
            break;
        case 3: {
            put(store::kWorkRef, doc);
            auto id = slotRef(in, store::kWorkRef);
            if (!id) {
                refused(id.error(), doc);
            } else if (!validRef(*id)) {
                fault("a work reference with an invalid id", doc);
            }
            break;
        }
        case 4:
            roundTrip<slotPlan>(
                store::transactionPlan(kID), doc, [&] { return readSlotPlan(in, kID); },
                [](const slotPlan& p) {
                    return p.id == kID && p.schema == 2 && validSlot(p.next) && validSlot(p.previous) &&
                           p.changes.size() <= kPlanChangesMax &&
                           (p.retired.empty() || (validSlotID(p.retired) && p.retired != p.id));
                });
            break;
        case 5:
            roundTrip<freshState>(
                store::kFresh, doc,
                [&]() -> base::Result<freshState> {
                    auto f = readFresh(in);
                    if (!f) return base::fail(f.error());
                    if (!*f) fault("a written fresh state reads as missing", store::kFresh);
                    return **f;
                },
                [](const freshState& f) {
                    if (f.schema != 1 || !f.anchor.valid() || f.done.size() > kPacksMax) return false;
                    for (const std::string& d : f.done) {
                        if (!lowerHexDigest(d)) return false;
                    }
                    return true;
                });
            break;
        case 6: {
            measurementCache fromBytes = measurementsFromBytes(doc, ".");
            for (const auto& [key, m] : fromBytes.entries) {
                if (!base::startsWith(key, "./") || !base::validUtf8(key)) fault("a measurement outside its tree", doc);
            }
            put(store::kMeasurements, doc);
            measurementCache loaded = loadMeasurements(in, store::kMeasurements, ".");
            if (loaded.entries != fromBytes.entries) fault("the stored document reads differently", doc);
            break;
        }
    }
    return 0;
}
