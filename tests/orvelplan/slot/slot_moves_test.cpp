#include "orvelplan/slot/slot_moves.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/slot/slot_prepare.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/fake_http.h"
#include "tests/orvelplan/game_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using base::Error;
using base::errUpdateRejected;
namespace fs = std::filesystem;

const std::string kCatalogURL = "https://cdn.example/.release.json";

slotPlan planOf(std::size_t n) {
    slotPlan p;
    p.id = std::string(32, 'a');
    for (std::size_t i = 0; i < n; ++i) p.changes.push_back(slotChange{"p" + std::to_string(i), "add", {}, {}, {}, {}});
    return p;
}

TEST(SlotMoves, WorkerCount) {
    struct Case {
        int configured;
        std::size_t changes;
        int want;
    };
    const Case cases[] = {{0, 100, 4}, {0, 2, 2},    {-3, 100, 1}, {1, 100, 1}, {6, 100, 6},
                          {8, 100, 8}, {20, 100, 8}, {20, 3, 3},   {5, 0, 0},   {-1, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(slotMoveWorkerCount(c.configured, c.changes), c.want)
            << "configured " << c.configured << ", changes " << c.changes;
    }
}

TEST(SlotMoves, ParallelMergesCountersAndRunsEveryChangeOnce) {
    GameFolder g("vuro-moves");
    g.in.Options.MoveWorkers = 8;
    g.in.Counters.HashBytes = 1000;
    g.in.Counters.CacheHits = 10;
    const slotPlan plan = planOf(50);
    std::mutex mu;
    std::multiset<std::size_t> seen;
    std::set<const Installer*> workers;
    Error err = slotParallel(g.in, plan, "commit", [&](Installer& w, std::size_t i, DirCache&) -> Error {
        EXPECT_NE(&w, &g.in);
        w.Counters.HashBytes += 3;
        w.Counters.CacheHits += 1;
        std::lock_guard lock(mu);
        seen.insert(i);
        workers.insert(&w);
        return Error();
    });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(g.in.Counters.HashBytes, 1000 + 3 * 50);
    EXPECT_EQ(g.in.Counters.CacheHits, 10 + 50);
    ASSERT_EQ(seen.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(seen.count(i), 1u) << "change " << i;
    EXPECT_LE(workers.size(), 8u);
}

// Every option reaches every worker: each is set on the installer to a value a
// default never has, and each worker checks it sees that value.
TEST(SlotMoves, WorkersSeeEveryOption) {
    GameFolder g("vuro-moves");
    base::ManualClock otherClock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 60))};
    auto otherHTTP = std::make_shared<FakeHTTP>();
    const Error faultMark = Error::make("punto de prueba");
    std::string heard;  // which callback ran; under mu
    struct Option {
        const char* name;
        std::function<void(InstallerOptions&)> set;
        std::function<bool(const InstallerOptions&)> seen;
    };
    const std::vector<Option> options = {
        {"Public", [](InstallerOptions& o) { o.Public.fill(0x5a); },
         [](const InstallerOptions& o) { return o.Public[0] == 0x5a && o.Public[31] == 0x5a; }},
        {"HTTP", [&](InstallerOptions& o) { o.HTTP = otherHTTP; },
         [&](const InstallerOptions& o) { return o.HTTP == otherHTTP; }},
        {"Origins", [](InstallerOptions& o) { o.Origins = {"https://other.example"}; },
         [](const InstallerOptions& o) { return o.Origins == OriginSet{"https://other.example"}; }},
        {"Allow", [](InstallerOptions& o) { o.Allow = [](std::string_view p) { return p == "solo/esto"; }; },
         [](const InstallerOptions& o) { return o.Allow && o.Allow("solo/esto") && !o.Allow("otro"); }},
        {"Now", [&](InstallerOptions& o) { o.Now = &otherClock; },
         [&](const InstallerOptions& o) { return o.Now == &otherClock; }},
        {"FullVerification", [](InstallerOptions& o) { o.FullVerification = true; },
         [](const InstallerOptions& o) { return o.FullVerification; }},
        {"StageWorkers", [](InstallerOptions& o) { o.StageWorkers = 5; },
         [](const InstallerOptions& o) { return o.StageWorkers == 5; }},
        {"MoveWorkers", [](InstallerOptions& o) { o.MoveWorkers = 3; },
         [](const InstallerOptions& o) { return o.MoveWorkers == 3; }},
        {"Progress", [&](InstallerOptions& o) { o.Progress = [&](std::int64_t, std::int64_t) { heard = "Progress"; }; },
         [&](const InstallerOptions& o) {
             heard.clear();
             if (o.Progress) o.Progress(1, 2);
             return heard == "Progress";
         }},
        {"FileProgress",
         [&](InstallerOptions& o) {
             o.FileProgress = [&](std::int64_t, std::int64_t, std::int64_t, std::int64_t) { heard = "FileProgress"; };
         },
         [&](const InstallerOptions& o) {
             heard.clear();
             if (o.FileProgress) o.FileProgress(1, 2, 3, 4);
             return heard == "FileProgress";
         }},
        {"UpdatePhase", [&](InstallerOptions& o) { o.UpdatePhase = [&](std::string_view p) { heard = p; }; },
         [&](const InstallerOptions& o) {
             heard.clear();
             if (o.UpdatePhase) o.UpdatePhase("fase");
             return heard == "fase";
         }},
        {"InstallProgress",
         [&](InstallerOptions& o) {
             o.InstallProgress = [&](std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
                 heard = "InstallProgress";
             };
         },
         [&](const InstallerOptions& o) {
             heard.clear();
             if (o.InstallProgress) o.InstallProgress(1, 2, 3, 4);
             return heard == "InstallProgress";
         }},
        {"SpaceAvailable",
         [](InstallerOptions& o) { o.SpaceAvailable = []() -> base::Result<std::uint64_t> { return 12345u; }; },
         [](const InstallerOptions& o) {
             if (!o.SpaceAvailable) return false;
             auto free = o.SpaceAvailable();
             return free && *free == 12345u;
         }},
        {"retryDelay",
         [](InstallerOptions& o) { o.retryDelay = [](int a) { return std::chrono::nanoseconds(777 + a); }; },
         [](const InstallerOptions& o) { return o.retryDelay && o.retryDelay(1) == std::chrono::nanoseconds(778); }},
        // The worker's hook is the run's serialising wrapper around this one.
        {"Fault", [&](InstallerOptions& o) { o.Fault = [&](std::string_view) { return faultMark; }; },
         [&](const InstallerOptions& o) { return o.Fault && o.Fault("slot-prueba").is(faultMark); }},
    };

    // Each check fails on an installer nobody configured, so passing means something.
    {
        const InstallerOptions untouched;
        for (const Option& o : options) EXPECT_FALSE(o.seen(untouched)) << o.name;
    }
    for (const Option& o : options) o.set(g.in.Options);
    g.in.slot = false;
    g.in.slotPrepared = std::make_shared<slotPlan>(planOf(1));

    std::mutex mu;
    std::map<std::string, int> missed;
    int checked = 0;
    const slotPlan plan = planOf(12);
    Error err = slotParallel(g.in, plan, "commit", [&](Installer& w, std::size_t, DirCache&) -> Error {
        std::lock_guard lock(mu);
        ++checked;
        for (const Option& o : options) {
            if (!o.seen(w.Options)) ++missed[o.name];
        }
        if (w.slot) ++missed["slot"];
        if (w.slotPrepared != g.in.slotPrepared) ++missed["slotPrepared"];
        return Error();
    });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(checked, 12);
    EXPECT_TRUE(missed.empty()) << "first missed: " << missed.begin()->first;
}

// Workers count from zero; what they count comes back into the installer,
// and counts the steps leave alone stay as they were.
TEST(SlotMoves, WorkersCountFromZeroAndEveryCountComesBack) {
    GameFolder g("vuro-moves");
    g.in.Options.MoveWorkers = 4;
    const InstallerCounters before{1000, 10, 7, 9};
    g.in.Counters = before;
    std::mutex mu;
    int freshWorkers = 0;
    std::set<const Installer*> workers;
    const slotPlan plan = planOf(40);
    Error err = slotParallel(g.in, plan, "commit", [&](Installer& w, std::size_t i, DirCache&) -> Error {
        {
            std::lock_guard lock(mu);
            if (workers.insert(&w).second && w.Counters == InstallerCounters{}) ++freshWorkers;
        }
        if (i % 2 == 0) w.Counters.merge({5, 1, 0, 0});
        return Error();
    });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(freshWorkers, static_cast<int>(workers.size()));
    EXPECT_EQ(g.in.Counters, (InstallerCounters{1000 + 5 * 20, 10 + 20, 7, 9}));
}

TEST(SlotMoves, FirstFailureStopsTheRunWithItsLabelAndPath) {
    GameFolder g("vuro-moves");
    g.in.Options.MoveWorkers = 1;
    const slotPlan plan = planOf(20);
    int ran = 0;
    Error err = slotParallel(g.in, plan, "commit", [&](Installer&, std::size_t i, DirCache&) -> Error {
        ++ran;
        return i == 3 ? errUpdateRejected : Error();
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "commit p3: actualizacion rechazada");
    EXPECT_TRUE(err.is(errUpdateRejected));
    EXPECT_EQ(ran, 4);
}

TEST(SlotMoves, FailureCancelsTheOtherWorkers) {
    GameFolder g("vuro-moves");
    g.in.Options.MoveWorkers = 4;
    const slotPlan plan = planOf(40);
    std::atomic<int> ran{0};
    std::atomic<int> sawCancel{0};
    Error err = slotParallel(g.in, plan, "preflight", [&](Installer& w, std::size_t i, DirCache&) -> Error {
        ++ran;
        if (i == 0) return errUpdateRejected;
        // Everyone else waits for the failure to reach the shared context.
        if (w.ctx().waitFor(std::chrono::seconds(20))) ++sawCancel;
        return Error();
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "preflight p0: actualizacion rechazada");
    EXPECT_EQ(sawCancel.load(), ran.load() - 1);
    EXPECT_LE(ran.load(), 4);  // nobody takes another change once the run has failed
}

TEST(SlotMoves, CheckpointsNeverOverlap) {
    GameFolder g("vuro-moves");
    g.in.Options.MoveWorkers = 8;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int calls = 0;  // guarded by the run's own lock, if it works
    g.in.Options.Fault = [&](std::string_view) -> Error {
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++calls;
        std::this_thread::yield();
        inside.fetch_sub(1);
        return Error();
    };
    const slotPlan plan = planOf(64);
    Error err = slotParallel(g.in, plan, "commit", [&](Installer& w, std::size_t i, DirCache&) -> Error {
        for (int k = 0; k < 20; ++k) {
            if (Error e = slotCheckpoint(w, "slot-install:" + plan.changes[i].path)) return e;
        }
        return Error();
    });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(calls, 64 * 20);
}

TEST(SlotMoves, CheckpointErrorFailsTheRun) {
    GameFolder g("vuro-moves");
    g.in.Options.Fault = [](std::string_view p) { return p == "slot-install:p2" ? errUpdateRejected : Error(); };
    const slotPlan plan = planOf(5);
    Error err = slotParallel(g.in, plan, "commit", [&](Installer& w, std::size_t i, DirCache&) {
        return slotCheckpoint(w, "slot-install:" + plan.changes[i].path);
    });
    EXPECT_EQ(err.text(), "commit p2: actualizacion rechazada");
}

// A game folder with a prepared transaction from release 40 to 41.
struct Prepared : GameFolder {
    Prepared(bool newLauncher) : GameFolder("vuro-moves") {
        const Files v40 = {{"Vuro.exe", "lanzador 40"}, {"quorin/config.ini", "[juego]\n"}, {"data/old.dat", "viejo"}};
        Manifest m40 = release(40, v40);
        install(v40);
        activate(m40);
        Manifest m41 = release(41, {{"Vuro.exe", newLauncher ? "lanzador 41" : "lanzador 40"},
                                    {"quorin/config.ini", "[juego]\nnuevo=1\n"},
                                    {"data/new.dat", "nuevo"}});
        http->answers[kCatalogURL] = {200, signManifest(m41)};
        prepareOutcome out = PrepareSlotFromOrigin(in, base::Context::background(clock), kCatalogURL);
        EXPECT_FALSE(out.err) << out.err.text();
        if (in.slotPrepared) plan = *in.slotPrepared;
    }
    const slotChange& change(std::string_view path) const {
        for (const auto& c : plan.changes) {
            if (c.path == path) return c;
        }
        throw std::runtime_error("no change " + std::string(path));
    }
    slotPlan plan;
};

TEST(SlotMoves, PreflightAcceptsThePreparedPlan) {
    Prepared g(true);
    ASSERT_EQ(g.plan.changes.size(), 4u);
    Error err = slotPreflight(g.in, g.plan, false);
    EXPECT_FALSE(err) << err.text();
    // An empty backup folder left by an undone attempt is fine too.
    fs::create_directories(g.dir.path() / g.plan.backup("quorin"));
    err = slotPreflight(g.in, g.plan, true);
    EXPECT_FALSE(err) << err.text();
}

TEST(SlotMoves, PreflightRefusals) {
    struct Case {
        const char* name;
        std::function<void(Prepared&)> spoil;
        std::string want;  // text of the error
    };
    const std::vector<Case> cases = {
        {"live file edited", [](Prepared& g) { g.dir.put("quorin/config.ini", "[juego]\neditado\n"); },
         "preflight quorin/config.ini: actualizacion rechazada"},
        {"added file already there", [](Prepared& g) { g.dir.put("data/new.dat", "nuevo"); },
         "preflight data/new.dat: actualizacion rechazada"},
        {"something in a backup slot", [](Prepared& g) { g.dir.put(g.plan.backup("data/old.dat"), "viejo"); },
         "preflight data/old.dat: actualizacion rechazada"},
        {"staged file changed", [](Prepared& g) { g.dir.put(g.plan.stage("data/new.dat"), "otro!"); },
         "preflight data/new.dat: actualizacion rechazada"},
    };
    for (const Case& c : cases) {
        Prepared g(true);
        g.in.Options.MoveWorkers = 1;
        c.spoil(g);
        Error err = slotPreflight(g.in, g.plan, fs::exists(g.dir.path() / (g.plan.tree() + "/b")));
        EXPECT_EQ(err.text(), c.want) << c.name;
        EXPECT_TRUE(err.is(errUpdateRejected)) << c.name;
    }
}

TEST(SlotMoves, MovesPutStagedFilesInPlaceAndOldOnesInTheBackup) {
    Prepared g(true);
    std::vector<std::string> points;
    g.in.Options.Fault = [&](std::string_view p) {
        points.emplace_back(p);
        return Error();
    };
    for (const char* path : {"quorin/config.ini", "data/new.dat", "data/old.dat"}) {
        auto fp = slotMove(g.in, g.plan, g.change(path));
        ASSERT_TRUE(fp) << path << ": " << fp.error().text();
        EXPECT_EQ(fp->has_value(), g.change(path).next.has_value()) << path;
    }
    EXPECT_EQ(g.dir.get("quorin/config.ini"), "[juego]\nnuevo=1\n");
    EXPECT_EQ(g.dir.get(g.plan.backup("quorin/config.ini")), "[juego]\n");
    EXPECT_EQ(g.dir.get("data/new.dat"), "nuevo");
    EXPECT_FALSE(fs::exists(g.dir.path() / "data/old.dat"));
    EXPECT_EQ(g.dir.get(g.plan.backup("data/old.dat")), "viejo");
    EXPECT_FALSE(fs::exists(g.dir.path() / g.plan.stage("quorin/config.ini")));
    EXPECT_EQ(points, (std::vector<std::string>{"slot-backup:quorin/config.ini", "slot-install:quorin/config.ini",
                                                "slot-install:data/new.dat", "slot-backup:data/old.dat"}));
}

TEST(SlotMoves, MoveAssetRefusesAnOccupiedTargetUnlessReplacing) {
    Prepared g(true);
    const slotChange& c = g.change("data/new.dat");
    g.dir.put("data/new.dat", "estorbo");
    auto moved = slotMoveAsset(g.in, g.plan.stage(c.path), "./data/new.dat", c.next, c.staged, false);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().is(errUpdateRejected));
    EXPECT_EQ(g.dir.get("data/new.dat"), "estorbo");
    moved = slotMoveAsset(g.in, g.plan.stage(c.path), "./data/new.dat", c.next, c.staged, true);
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(g.dir.get("data/new.dat"), "nuevo");
}

TEST(SlotMoves, ReplaceCopiesTheLiveLauncherAndInstallsTheNewOne) {
    Prepared g(true);
    const std::string backup = g.plan.backup("Vuro.exe");
    std::vector<std::string> points;
    g.in.Options.Fault = [&](std::string_view p) -> Error {
        points.emplace_back(p);
        // The live launcher stays in place until the new one replaces it.
        if (p != "slot-bootstrap") {
            EXPECT_EQ(g.dir.get("Vuro.exe"), "lanzador 40") << p;
        }
        if (p == "slot-bootstrap-part") {
            EXPECT_EQ(g.dir.get(backup + ".tmp"), "lanzador 40");
        }
        return Error();
    };
    measurementCache cache;
    Error err = slotReplace(g.in, g.plan, cache);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(points, (std::vector<std::string>{"slot-bootstrap-part", "slot-bootstrap-backup", "slot-bootstrap"}));
    EXPECT_EQ(g.dir.get("Vuro.exe"), "lanzador 41");
    EXPECT_EQ(g.dir.get(backup), "lanzador 40");
    EXPECT_FALSE(fs::exists(g.dir.path() / (backup + ".tmp")));
    const measurement* m = cache.find("./Vuro.exe");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->sha256, sha256Hex("lanzador 41"));
    EXPECT_FALSE(m->trusted);
}

TEST(SlotMoves, ReplaceDiscardsAPartialCopyLeftByAnInterruptedAttempt) {
    Prepared g(true);
    const std::string backup = g.plan.backup("Vuro.exe");
    g.dir.put(backup + ".tmp", "lanzad");
    measurementCache cache;
    Error err = slotReplace(g.in, g.plan, cache);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(g.dir.get(backup), "lanzador 40");
    EXPECT_EQ(g.dir.get("Vuro.exe"), "lanzador 41");
    EXPECT_FALSE(fs::exists(g.dir.path() / (backup + ".tmp")));
}

TEST(SlotMoves, ReplaceRefusesALiveLauncherThatChanged) {
    Prepared g(true);
    g.dir.put("Vuro.exe", "lanzador 40 otro");
    measurementCache cache;
    Error err = slotReplace(g.in, g.plan, cache);
    ASSERT_TRUE(err);
    EXPECT_EQ(g.dir.get("Vuro.exe"), "lanzador 40 otro");
    EXPECT_EQ(cache.find("./Vuro.exe"), nullptr);
}

}  // namespace
}  // namespace orvelplan
