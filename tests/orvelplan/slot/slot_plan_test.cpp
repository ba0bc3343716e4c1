#include "orvelplan/slot/slot_plan.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/shared_errors.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using base::errUpdateRejected;

const std::vector<std::string> kOrigins = {"https://cdn.example", "https://cdn.example:8443"};

Manifest release(std::int64_t sequence, std::vector<File> files) {
    Manifest m = sampleManifest();
    m.sequence = sequence;
    m.release = "r" + std::to_string(sequence);
    m.files = std::move(files);
    return m;
}

File file(std::string path, char digit, std::int64_t size = 10) {
    return File{path, "https://cdn.example/" + path, size, std::string(64, digit)};
}

struct Store {
    ::testsupport::TempDir dir{"vuro-plan"};
    Installer in;
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};

    Store() {
        PublicKey pub = testPublic();
        auto opened = OpenSlotInstaller(dir.path(), pub, kOrigins, [](std::string_view p) { return SafePath(p); });
        EXPECT_TRUE(opened) << opened.error().text();
        in = std::move(*opened);
        in.Options.Now = &clock;
    }
    // Stores a signed catalog and returns its anchor.
    Anchor keep(const Manifest& m) {
        std::string env = signManifest(m);
        auto read = readSlotCatalog(in, env, true, false);
        EXPECT_TRUE(read) << m.release;
        EXPECT_FALSE(storeSlotCatalog(in, read->sequence, read->digest, env));
        return read->anchor();
    }
};

TEST(SlotCatalogs, StoreAndLoad) {
    Store s;
    Manifest m = release(40, {file("Vuro.exe", 'a'), file("quorin/config.ini", 'b')});
    Anchor a = s.keep(m);
    EXPECT_EQ(a.sequence, 40);
    EXPECT_EQ(a.digest, sha256Hex(*json(m)));
    auto loaded = loadSlotCatalog(s.in, a, true);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, m);
    // storing the same bytes again writes nothing
    int faults = 0;
    s.in.Options.Fault = [&](std::string_view p) {
        faults += p == "slot-catalog";
        return base::Error();
    };
    EXPECT_FALSE(storeSlotCatalog(s.in, a.sequence, a.digest, s.dir.get(".update/catalogs/" + a.digest + ".json")));
    EXPECT_EQ(faults, 0);
    // asking for another anchor than the stored catalog's is refused
    EXPECT_TRUE(loadSlotCatalog(s.in, Anchor{41, a.digest}, false).error().is(errUpdateRejected));
    EXPECT_TRUE(loadSlotCatalog(s.in, Anchor{0, a.digest}, false).error().is(errUpdateRejected));
    EXPECT_TRUE(loadSlotCatalog(s.in, Anchor{40, std::string(64, '0')}, false).error().is(base::errNotFound));
}

TEST(SlotCatalogs, ReadRefusesOtherOriginsAndUnmanagedPaths) {
    Store s;
    Manifest m = release(40, {file("Vuro.exe", 'a')});
    m.files[0].url = "https://otro.example/Vuro.exe";
    EXPECT_TRUE(readSlotCatalog(s.in, signManifest(m), true, false).error().is(errUpdateRejected));
    Manifest retired = release(retiredThroughSequence(), {file(retiredRootFiles().front(), 'a'), file("Vuro.exe", 'b')});
    EXPECT_FALSE(readSlotCatalog(s.in, signManifest(retired), true, false));
    EXPECT_TRUE(readSlotCatalog(s.in, signManifest(retired), true, true));
}

TEST(SlotBase, FromActiveStateOrKitBase) {
    {
        Store s;
        auto none = slotBase(s.in);
        ASSERT_FALSE(none);
        EXPECT_TRUE(none.error().is(errMissingBaseCatalog));
        EXPECT_EQ(none.error().text(), "falta el catalogo firmado de la base del kit");
    }
    {
        Store s;
        Manifest m = release(12, {file("Vuro.exe", 'a')});
        s.dir.put(".update/base.release.json", signManifest(m));
        s.dir.put(".update/fresh.json", "{}");
        auto base = slotBase(s.in);
        ASSERT_TRUE(base) << base.error().text();
        EXPECT_EQ(base->state, (slotState{2, ".", Anchor{12, sha256Hex(*json(m))}, std::nullopt}));
        EXPECT_TRUE(base->trusted);
        EXPECT_TRUE(std::filesystem::exists(s.dir.path() / ".update/catalogs" / (base->state.anchor.digest + ".json")));
        s.in.Options.FullVerification = true;
        EXPECT_FALSE(slotBase(s.in)->trusted);
    }
    {
        Store s;
        Manifest m = release(12, {file("Vuro.exe", 'a')});
        Anchor a = s.keep(m);
        s.dir.put(".update/active.json", *json(slotState{2, ".", a, std::nullopt}));
        auto base = slotBase(s.in);
        ASSERT_TRUE(base);
        EXPECT_FALSE(base->trusted);
        EXPECT_EQ(base->catalog, m);
    }
}

TEST(SlotCompatible, Spellings) {
    struct Case {
        const char* name;
        std::vector<std::string> a, b;
        bool ok;
    };
    const Case cases[] = {
        {"same", {"quorin/a.dat"}, {"quorin/a.dat", "quorin/b.dat"}, true},
        {"file in other case", {"quorin/a.dat"}, {"quorin/A.dat"}, false},
        {"folder in other case", {"quorin/x/a.dat"}, {"quorin/X/b.dat"}, false},
        {"file becomes folder", {"quorin/x"}, {"quorin/x/y"}, false},
        {"top folder in other case", {"quorin/a"}, {"Quorin/b"}, false},
        {"unrelated", {"data/a"}, {"music/b"}, true},
    };
    for (const auto& c : cases) {
        Manifest a, b;
        for (const auto& p : c.a) a.files.push_back(file(p, 'a'));
        for (const auto& p : c.b) b.files.push_back(file(p, 'a'));
        EXPECT_EQ(slotCompatible(a, b), c.ok) << c.name;
    }
}

TEST(SlotRef, Rules) {
    Store s;
    auto none = slotRef(s.in, ".update/slot-work.json");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
    const std::string id(32, 'c');
    s.dir.put(".update/slot-work.json", "{\"schema\":2,\"id\":\"" + id + "\"}");
    EXPECT_EQ(*slotRef(s.in, ".update/slot-work.json"), id);
    for (const char* bad : {"{\"schema\":1,\"id\":\"cccccccccccccccccccccccccccccccc\"}",
                            "{\"schema\":2,\"id\":\"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\"}", "{\"schema\":2,\"id\":\"cc\"}",
                            "{\"schema\":2,\"id\":\"cccccccccccccccccccccccccccccccc\",\"x\":1}"}) {
        s.dir.put(".update/slot-work.json", bad);
        EXPECT_TRUE(slotRef(s.in, ".update/slot-work.json").error().is(errUpdateRejected)) << bad;
    }
}

// A stored plan from release 40 to 41 and the catalogs it names.
struct PlanFixture : Store {
    Manifest v40 = release(40, {file("Vuro.exe", 'a'), file("quorin/a.dat", 'b'), file("quorin/old.dat", 'c')});
    Manifest v41 = release(41, {file("Vuro.exe", 'a'), file("quorin/a.dat", 'd'), file("quorin/new.dat", 'e')});
    Anchor a40 = keep(v40), a41 = keep(v41);
    slotPlan plan;

    PlanFixture() {
        plan.previous = slotState{2, ".", a40, std::nullopt};
        plan.next = slotState{2, ".", a41, std::nullopt};
        plan.id = std::string(32, '7');
        plan.changes = {
            {"quorin/a.dat", "replace", assetOf(v40.files[1]), assetOf(v41.files[1]), "fp-a", ""},
            {"quorin/new.dat", "add", std::nullopt, assetOf(v41.files[2]), "", ""},
            {"quorin/old.dat", "delete", assetOf(v40.files[2]), std::nullopt, "fp-o", ""},
        };
    }
    void save(const slotPlan& p) { dir.put(".update/tx/" + p.id + "/plan.json", *json(p)); }
};

TEST(SlotPlan, ReadBack) {
    PlanFixture f;
    f.save(f.plan);
    auto read = readSlotPlan(f.in, f.plan.id);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->changes, f.plan.changes);
    EXPECT_EQ(read->stage("quorin/a.dat"), ".update/tx/" + f.plan.id + "/s/quorin/a.dat");
    EXPECT_EQ(read->backup("Vuro.exe"), ".update/tx/" + f.plan.id + "/b/Vuro.exe");
    EXPECT_EQ(read->selfChange(), nullptr);
    auto next = slotPlanCatalogs(f.in, *read, true);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*next, f.v41);
}

TEST(SlotPlan, ReadRefusals) {
    struct Case {
        const char* name;
        std::function<void(slotPlan&)> bend;
    };
    const std::vector<Case> cases = {
        {"another id inside", [](slotPlan& p) { p.id = std::string(32, '8'); }},
        {"schema 1", [](slotPlan& p) { p.schema = 1; }},
        {"invalid next", [](slotPlan& p) { p.next.release = "x"; }},
        {"retired is itself", [](slotPlan& p) { p.retired = p.id; }},
        {"retired not an id", [](slotPlan& p) { p.retired = "abc"; }},
        {"300,001 changes", [](slotPlan& p) { p.changes.resize(kPlanChangesMax + 1, p.changes.front()); }},
    };
    for (const auto& c : cases) {
        PlanFixture f;
        slotPlan p = f.plan;
        c.bend(p);
        std::string id = f.plan.id;
        f.dir.put(".update/tx/" + id + "/plan.json", *json(p));
        EXPECT_TRUE(readSlotPlan(f.in, id).error().is(errUpdateRejected)) << c.name;
    }
    PlanFixture f;
    EXPECT_TRUE(readSlotPlan(f.in, "NOTANID").error().is(errUpdateRejected));
}

TEST(SlotPlan, CatalogRules) {
    struct Case {
        const char* name;
        std::function<void(PlanFixture&, slotPlan&)> bend;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"as built", [](PlanFixture&, slotPlan&) {}, true},
        {"repeated path", [](PlanFixture&, slotPlan& p) { p.changes.push_back(p.changes[1]); }, false},
        {"new differs from catalog", [](PlanFixture&, slotPlan& p) { p.changes[0].next->size = 11; }, false},
        {"new on a delete", [](PlanFixture& f, slotPlan& p) { p.changes[2].next = assetOf(f.v40.files[2]); }, false},
        {"rollbackable needs old as listed", [](PlanFixture&, slotPlan& p) { p.changes[0].old->sha256 = std::string(64, 'f'); }, false},
        {"not rollbackable tolerates other old", [](PlanFixture&, slotPlan& p) {
             p.rollbackable = false;
             p.changes[0].old->sha256 = std::string(64, 'f');
         }, true},
        {"add of a listed path", [](PlanFixture&, slotPlan& p) { p.changes[0].action = "add"; }, false},
        {"repair where replace is due", [](PlanFixture&, slotPlan& p) { p.changes[0].action = "repair"; }, false},
        {"unknown action", [](PlanFixture&, slotPlan& p) { p.changes[0].action = "move"; }, false},
        {"dropped path without change", [](PlanFixture&, slotPlan& p) { p.changes.pop_back(); }, false},
        {"invalid asset", [](PlanFixture&, slotPlan& p) { p.changes[1].old = slotAsset{"x", 1}; }, false},
        {"unmanaged path", [](PlanFixture&, slotPlan& p) { p.changes.push_back({"logs/a.txt", "add", std::nullopt, std::nullopt, "", ""}); }, false},
    };
    for (const auto& c : cases) {
        PlanFixture f;
        slotPlan p = f.plan;
        c.bend(f, p);
        EXPECT_EQ(slotPlanCatalogs(f.in, p, true).has_value(), c.ok) << c.name;
    }
}

TEST(SlotPlan, LauncherIsNeverAddedOrDeleted) {
    PlanFixture f;
    Manifest v42 = release(42, {file("quorin/a.dat", 'd')});
    Anchor a42 = f.keep(v42);
    slotPlan p = f.plan;
    p.next.anchor = a42;
    p.changes = {
        {"Vuro.exe", "delete", assetOf(f.v40.files[0]), std::nullopt, "", ""},
        {"quorin/a.dat", "replace", assetOf(f.v40.files[1]), assetOf(v42.files[0]), "", ""},
        {"quorin/old.dat", "delete", assetOf(f.v40.files[2]), std::nullopt, "", ""},
    };
    EXPECT_FALSE(slotPlanCatalogs(f.in, p, true));
    EXPECT_NE(p.selfChange(), nullptr);
}

}  // namespace
}  // namespace orvelplan
