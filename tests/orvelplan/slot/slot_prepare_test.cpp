#include "orvelplan/slot/slot_prepare.h"

#include <gtest/gtest.h>

#include "base/shared_errors.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/fake_http.h"
#include "tests/orvelplan/game_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using base::errUpdateRejected;
namespace fs = std::filesystem;

const std::string kCatalogURL = "https://cdn.example/.release.json";

// A game folder, an origin in memory, and releases to offer.
struct Game : GameFolder {
    std::vector<std::string> phases;

    Game() : GameFolder("vuro-prep") {
        in.Options.UpdatePhase = [this](std::string_view p) { phases.emplace_back(p); };
    }
    void offer(const Manifest& m) { http->answers[kCatalogURL] = {200, signManifest(m)}; }
    prepareOutcome prepare() { return PrepareSlotFromOrigin(in, base::Context::background(clock), kCatalogURL); }
};

const std::vector<std::pair<std::string, std::string>> kV40 = {
    {"Vuro.exe", "lanzador 40"}, {"quorin/config.ini", "[juego]\n"}, {"data/old.dat", "viejo"}};

TEST(SlotPrepare, UpdateToANewRelease) {
    Game g;
    Manifest v40 = g.release(40, kV40);
    g.install(kV40);
    g.activate(v40);
    Manifest v41 = g.release(41, {{"Vuro.exe", "lanzador 40"}, {"quorin/config.ini", "[juego]\nnuevo=1\n"}, {"data/new.dat", "nuevo"}});
    g.offer(v41);

    prepareOutcome out = g.prepare();
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.release.next.anchor.sequence, 41);
    EXPECT_EQ(out.release.catalog, v41);
    ASSERT_NE(g.in.slotPrepared, nullptr);
    const slotPlan& plan = *g.in.slotPrepared;
    ASSERT_EQ(plan.changes.size(), 3u);
    EXPECT_EQ(plan.changes[0].path, "quorin/config.ini");
    EXPECT_EQ(plan.changes[0].action, "replace");
    EXPECT_EQ(plan.changes[1].action, "add");
    EXPECT_EQ(plan.changes[2].path, "data/old.dat");
    EXPECT_EQ(plan.changes[2].action, "delete");
    EXPECT_TRUE(plan.rollbackable);
    EXPECT_EQ(g.dir.get(plan.stage("quorin/config.ini")), "[juego]\nnuevo=1\n");
    EXPECT_EQ(g.dir.get(plan.stage("data/new.dat")), "nuevo");
    EXPECT_EQ(g.phases, (std::vector<std::string>{"catalogos", "inventario", "stage", "plan"}));
    // recorded durably and consistent with its catalogs
    auto read = readSlotPlan(g.in, plan.id);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(slotPlanCatalogs(g.in, *read, true));
    EXPECT_EQ(*slotRef(g.in, ".update/slot-work.json"), plan.id);
    EXPECT_EQ(g.in.anchor()->sequence, 41);
    // the live folder is untouched
    EXPECT_EQ(g.dir.get("quorin/config.ini"), "[juego]\n");
    EXPECT_EQ(g.dir.get("data/old.dat"), "viejo");
}

TEST(SlotPrepare, NothingToDoRecordsNothingAndReadsNothingTheSecondTime) {
    Game g;
    Manifest v40 = g.release(40, kV40);
    g.install(kV40);
    g.activate(v40);
    g.offer(v40);
    prepareOutcome first = g.prepare();
    ASSERT_FALSE(first.err) << first.err.text();
    EXPECT_EQ(g.in.slotPrepared, nullptr);
    EXPECT_FALSE(fs::exists(g.dir.path() / ".update/slot-work.json"));
    EXPECT_FALSE(fs::exists(g.dir.path() / ".update/tx"));
    EXPECT_GT(g.in.Counters.HashBytes, 0);  // the first look measures
    g.in.Counters.HashBytes = 0;
    g.in.Counters.CacheHits = 0;
    prepareOutcome second = g.prepare();
    ASSERT_FALSE(second.err) << second.err.text();
    EXPECT_EQ(g.in.Counters.HashBytes, 0);  // unchanged files confirmed from the cache
    EXPECT_EQ(g.in.Counters.VerifiedFiles, 3);
}

TEST(SlotPrepare, FirstPlanFromTheKitIsAlwaysRecorded) {
    Game g;
    Manifest v40 = g.release(40, kV40);
    g.install(kV40);
    g.dir.put(".update/base.release.json", signManifest(v40));
    g.offer(v40);
    prepareOutcome out = g.prepare();
    ASSERT_FALSE(out.err) << out.err.text();
    ASSERT_NE(g.in.slotPrepared, nullptr);
    EXPECT_TRUE(g.in.slotPrepared->changes.empty());
    EXPECT_TRUE(fs::exists(g.dir.path() / ".update/tx" / g.in.slotPrepared->id / "plan.json"));
}

TEST(SlotPrepare, Refusals) {
    struct Case {
        const char* name;
        std::function<void(Game&)> setup;
        std::string want;  // error text
    };
    const std::vector<Case> cases = {
        {"older than highest", [](Game& g) {
             g.activate(g.release(40, kV40));
             g.dir.put(".update/highest.json", *json(Anchor{42, std::string(64, 'a')}));
             g.offer(g.release(41, kV40));
         }, "actualizacion rechazada"},
        {"same sequence, other digest", [](Game& g) {
             g.activate(g.release(40, kV40));
             auto other = kV40;
             other[2].second = "otro";
             g.offer(g.release(40, other));
         }, "actualizacion rechazada"},
        {"user file in the way", [](Game& g) {
             g.activate(g.release(40, kV40));
             g.dir.put("data/new.dat", "del jugador");
             auto next = kV40;
             next.push_back({"data/new.dat", "nuevo"});
             g.offer(g.release(41, next));
         }, "alta en ruta de usuario data/new.dat: actualizacion rechazada"},
        {"launcher dropped", [](Game& g) {
             g.activate(g.release(40, kV40));
             g.offer(g.release(41, {{"quorin/config.ini", "[juego]\n"}}));
         }, "actualizacion rechazada"},
        {"folder spelled otherwise", [](Game& g) {
             g.activate(g.release(40, kV40));
             auto next = kV40;
             next[1].first = "Quorin/config.ini";
             g.offer(g.release(41, next));
         }, "actualizacion rechazada"},
        {"open transaction", [](Game& g) {
             g.activate(g.release(40, kV40));
             g.dir.put(".update/journal.json", "{}");
             g.offer(g.release(41, kV40));
         }, "actualizacion rechazada"},
        {"catalog not published", [](Game& g) { g.activate(g.release(40, kV40)); },
         "no se pudo descargar el catalogo"},
        {"no kit base", [](Game& g) { g.offer(g.release(40, kV40)); }, "falta el catalogo firmado de la base del kit"},
    };
    for (const auto& c : cases) {
        Game g;
        g.install(kV40);
        c.setup(g);
        prepareOutcome out = g.prepare();
        EXPECT_EQ(out.err.text(), c.want) << c.name;
        EXPECT_EQ(g.in.slotPrepared, nullptr) << c.name;
    }
}

TEST(SlotPrepare, UserFileWithTheSameContentIsAccepted) {
    Game g;
    g.install(kV40);
    g.activate(g.release(40, kV40));
    g.dir.put("data/new.dat", "nuevo");
    auto next = kV40;
    next.push_back({"data/new.dat", "nuevo"});
    g.offer(g.release(41, next));
    prepareOutcome out = g.prepare();
    ASSERT_FALSE(out.err) << out.err.text();
    ASSERT_NE(g.in.slotPrepared, nullptr);
    EXPECT_TRUE(g.in.slotPrepared->changes.empty());
    EXPECT_FALSE(g.in.slotPrepared->rollbackable);  // a file no catalog listed was there
}

TEST(SlotPrepare, SpaceCheck) {
    for (std::uint64_t shortBy : {0, 1}) {
        Game g;
        std::vector<std::pair<std::string, std::string>> v40 = {{"Vuro.exe", "l"}, {"data/a", "0123456789"},
                                                                 {"data/b", "0123456789"}, {"data/c", "0123456789"}};
        g.install(v40);
        g.activate(g.release(40, v40));
        g.offer(g.release(41, {{"Vuro.exe", "l"}, {"data/a", "abcdefghij"}, {"data/b", "abcdefghij"},
                               {"data/c", "abcdefghij"}}));
        const std::uint64_t need = 3 * 4106 + 134217728;
        g.in.Options.SpaceAvailable = [&]() -> base::Result<std::uint64_t> { return need - shortBy; };
        prepareOutcome out = g.prepare();
        if (shortBy == 0) {
            EXPECT_FALSE(out.err) << out.err.text();
        } else {
            EXPECT_TRUE(out.err.is(base::errNoSpaceForUpdate)) << out.err.text();
        }
    }
}

TEST(SlotPrepare, HeldReleaseOfferedAgainOnlyRepairs) {
    Game g;
    Manifest v40 = g.release(40, kV40);
    g.install(kV40);
    g.activate(v40);
    Manifest v41 = g.release(41, {{"Vuro.exe", "lanzador 41"}});
    Anchor a41{41, sha256Hex(*json(v41))};
    g.dir.put(".update/active.json",
              *json(slotState{2, ".", Anchor{40, sha256Hex(*json(v40))}, a41}));
    g.dir.put(".update/highest.json", *json(a41));
    g.dir.put("data/old.dat", "roto");
    g.offer(v41);
    prepareOutcome out = g.prepare();
    ASSERT_FALSE(out.err) << out.err.text();
    ASSERT_NE(g.in.slotPrepared, nullptr);
    ASSERT_EQ(g.in.slotPrepared->changes.size(), 1u);
    EXPECT_EQ(g.in.slotPrepared->changes[0].action, "repair");
    EXPECT_EQ(g.in.slotPrepared->next.hold, a41);
    EXPECT_FALSE(fs::exists(g.dir.path() / ".update/catalogs" / (a41.digest + ".json")));
}

TEST(SlotPrepare, CheckpointsInOrderAndAFailureStopsThere) {
    auto setup = [](Game& g) {
        g.install(kV40);
        g.activate(g.release(40, kV40));
        auto next = kV40;
        next[1].second = "[juego]\nnuevo=1\n";
        g.offer(g.release(41, next));
    };
    std::vector<std::string> seen;
    {
        Game g;
        setup(g);
        g.in.Options.Fault = [&](std::string_view p) {
            seen.emplace_back(p);
            return base::Error();
        };
        ASSERT_FALSE(g.prepare().err);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"slot-catalog", "slot-highest", "slot-work", "disk-write", "slot-plan"}));
    for (const std::string& point : seen) {
        Game g;
        setup(g);
        base::Error stop = base::Error::make("corte en " + point);
        g.in.Options.Fault = [&](std::string_view p) { return p == point ? stop : base::Error(); };
        prepareOutcome out = g.prepare();
        EXPECT_TRUE(out.err.is(stop)) << point << ": " << out.err.text();
        // the game folder is untouched whatever the point
        EXPECT_EQ(g.dir.get("quorin/config.ini"), "[juego]\n") << point;
        if (point != "slot-plan") {
            EXPECT_EQ(g.in.slotPrepared, nullptr) << point;
        }
    }
}

TEST(SlotPrepare, URLOutsideTheOrigins) {
    Game g;
    prepareOutcome out = PrepareSlotFromOrigin(g.in, base::Context::background(), "https://otro.example/.release.json");
    EXPECT_TRUE(out.err.is(base::errCatalogDownload));
    EXPECT_TRUE(g.http->requests.empty());
}

}  // namespace
}  // namespace orvelplan
