#include "orvelplan/slot/slot_activate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/slot/slot_recover.h"
#include "tests/orvelplan/activation_fixture.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/fake_http.h"
#include "tests/orvelplan/game_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using namespace orvelplan::testing::activation;
using base::Error;
using base::errUpdateRejected;
namespace fs = std::filesystem;

const std::vector<std::string> kMoves = {"slot-backup:quorin/config.ini", "slot-install:quorin/config.ini",
                                         "slot-install:data/new.dat", "slot-install:data/maps/deep/n.dat",
                                         "slot-backup:data/old.dat"};

TEST(SlotActivate, UpdateInstallsTheNextReleaseStepByStep) {
    struct Case {
        const char* name;
        bool newLauncher;
        bool withAck;
    };
    const Case cases[] = {{"plain", false, false}, {"plain with acknowledge", false, true}, {"self", true, true}};
    for (const Case& c : cases) {
        Tx g(c.newLauncher);
        g.in.Options.MoveWorkers = 1;
        std::vector<std::string> paths;
        for (const auto& ch : g.plan.changes) paths.push_back(ch.path + " " + ch.action);
        std::vector<std::string> wantPaths = {"quorin/config.ini replace", "data/new.dat add",
                                              "data/maps/deep/n.dat add", "data/old.dat delete"};
        if (c.newLauncher) wantPaths.insert(wantPaths.begin(), "Vuro.exe replace");
        ASSERT_EQ(paths, wantPaths) << c.name;
        ASSERT_FALSE(fs::exists(g.dir.path() / "data/maps")) << c.name;

        int acks = 0;
        acknowledgeOp ack;
        if (c.withAck) ack = [&] { return ++acks, Error(); };
        Error err = g.run(c.newLauncher, ack);
        ASSERT_FALSE(err) << c.name << ": " << err.text();
        EXPECT_EQ(acks, c.withAck ? 1 : 0) << c.name;

        g.expectFiles(v41(c.newLauncher), {"data/old.dat"}, c.name);
        EXPECT_FALSE(g.has(".update/journal.json")) << c.name;
        EXPECT_EQ(g.state(), g.plan.next) << c.name;
        auto previous = slotRef(g.in, store::kPreviousRef);
        ASSERT_TRUE(previous) << c.name;
        EXPECT_EQ(*previous, g.plan.id) << c.name;
        EXPECT_FALSE(g.has(".update/slot-work.json")) << c.name;
        // The tx folder is now the rollback target: the replaced and deleted files are in its backups.
        EXPECT_EQ(g.dir.get(g.plan.backup("quorin/config.ini")), kOldConfig) << c.name;
        EXPECT_EQ(g.dir.get(g.plan.backup("data/old.dat")), "viejo") << c.name;
        EXPECT_EQ(g.has(g.plan.backup("Vuro.exe")), c.newLauncher) << c.name;
        if (c.newLauncher) {
            EXPECT_EQ(g.dir.get(g.plan.backup("Vuro.exe")), "lanzador 40") << c.name;
        }
        EXPECT_FALSE(g.has(g.plan.backup("Vuro.exe") + ".tmp")) << c.name;
        for (const auto& ch : g.plan.changes) EXPECT_FALSE(g.has(g.plan.stage(ch.path))) << c.name << ": " << ch.path;

        measurementCache cache = loadMeasurements(g.in, store::kMeasurements, ".");
        for (const auto& [path, text] : v41(c.newLauncher)) {
            const measurement* m = cache.find("./" + path);
            ASSERT_NE(m, nullptr) << c.name << ": " << path;
            EXPECT_EQ(m->sha256, sha256Hex(text)) << c.name << ": " << path;
            EXPECT_FALSE(m->fingerprint.empty()) << c.name << ": " << path;
            EXPECT_FALSE(m->trusted) << c.name << ": " << path;
        }
        EXPECT_EQ(cache.find("./data/old.dat"), nullptr) << c.name;

        std::vector<std::string> wantPhases = {"preflight", "movimientos"};
        if (c.newLauncher) wantPhases.push_back("bootstrap");
        wantPhases.push_back("validacion-activa");
        if (c.withAck) wantPhases.push_back("ACK");
        wantPhases.push_back("retencion");
        EXPECT_EQ(g.phases, wantPhases) << c.name;

        std::vector<std::string> wantPoints = {"slot-journal-apply"};
        wantPoints.insert(wantPoints.end(), kMoves.begin(), kMoves.end());
        if (c.newLauncher) {
            wantPoints.insert(wantPoints.end(), {"slot-bootstrap-part", "slot-bootstrap-backup", "slot-bootstrap"});
        }
        wantPoints.insert(wantPoints.end(), {"slot-cache", "slot-pointer"});
        if (c.withAck) wantPoints.push_back("slot-ack");
        wantPoints.insert(wantPoints.end(), {"slot-journal-commit", "slot-retention", "slot-journal-clear"});
        EXPECT_EQ(g.points, wantPoints) << c.name;
        // The saved measurements describe the folder as it is: verifying it reads nothing.
        g.in.Counters.HashBytes = 0;
        g.in.Counters.CacheHits = 0;
        slotVerified verified = slotVerify(g.in, Active{".", g.plan.next.anchor});
        EXPECT_FALSE(verified.err) << c.name << ": " << verified.err.text();
        EXPECT_EQ(g.in.Counters.HashBytes, 0) << c.name;
        EXPECT_EQ(g.in.Counters.CacheHits, static_cast<std::int64_t>(v41(c.newLauncher).size())) << c.name;
    }
}

TEST(SlotActivate, PlainUpdateReadsNoFileContent) {
    // Planning and staging took every fingerprint activation needs: the
    // preflight, the moves and the final verification read nothing.
    Tx g(false);
    g.in.Counters.HashBytes = 0;
    g.in.Counters.CacheHits = 0;
    Error err = g.run(false);
    ASSERT_FALSE(err) << err.text();
#ifdef _WIN32
    // Wine reports volume 0 for a handle's file after a rename, so the
    // installed files' fingerprints miss and are hashed once more there.
    std::int64_t installed = 0;
    for (const slotChange& c : g.plan.changes) installed += c.next ? c.next->size : 0;
    EXPECT_LE(g.in.Counters.HashBytes, installed);
#else
    EXPECT_EQ(g.in.Counters.HashBytes, 0);
#endif
    EXPECT_GT(g.in.Counters.CacheHits, 0);
}

TEST(SlotActivate, ActivatesWhenNoStateWasRecorded) {
    Tx g(false);
    fs::remove(g.dir.path() / ".update/active.json");
    Error err = g.run(false);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(g.state(), g.plan.next);
    g.expectFiles(v41(false), {"data/old.dat"}, "no state");
}

TEST(SlotActivate, ReleaseChangeRetiresTheRollbackTargetItReplaces) {
    Tx g(false);
    ASSERT_FALSE(g.run(false));
    const slotPlan first = g.plan;
    const std::string firstPlan = g.dir.get(first.tree() + "/plan.json");

    Files v42 = v41(false);
    v42.push_back({"ui/skin.dat", "piel"});
    g.plan = g.prepare(42, v42);
    ASSERT_EQ(g.plan.retired, first.id);
    Error err = g.run(false);
    ASSERT_FALSE(err) << err.text();

    EXPECT_FALSE(g.has(first.tree()));
    EXPECT_EQ(g.dir.get(".update/retired/" + first.id + "/plan.json"), firstPlan);
    EXPECT_EQ(g.dir.get(".update/retired/" + first.id + "/b/data/old.dat"), "viejo");
    EXPECT_EQ(*slotRef(g.in, store::kPreviousRef), g.plan.id);
    EXPECT_TRUE(g.has(g.plan.tree() + "/plan.json"));
    g.expectFiles(v42, {"data/old.dat"}, "42");
    const std::vector<std::string> tail(g.points.end() - 4, g.points.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"slot-journal-commit", "slot-retention", "slot-retired-queued",
                                              "slot-journal-clear"}));
}

TEST(SlotActivate, RefusalsBeforeTheJournalChangeNothing) {
    struct Case {
        const char* name;
        bool newLauncher;
        std::function<void(Tx&)> spoil;
        std::function<Error(Tx&, const acknowledgeOp&)> call;
        std::string want;  // the error's text, when it is fixed
        bool rejected = true;
    };
    const auto plain = [](Tx& g, const acknowledgeOp&) { return g.run(false); };
    const auto self = [](Tx& g, const acknowledgeOp& ack) { return g.run(true, ack); };
    const auto nothing = [](Tx&) {};
    const std::vector<Case> cases = {
        {"journal open", false,
         [](Tx& g) {
             g.dir.put(".update/journal.json", *json(slotDecision{2, g.plan.id, "apply", false}));
         },
         plain, "actualizacion rechazada"},
        {"journal unreadable", false, [](Tx& g) { g.dir.put(".update/journal.json", "{"); }, plain, ""},
        {"no work reference", false, [](Tx& g) { fs::remove(g.dir.path() / ".update/slot-work.json"); }, plain, ""},
        {"plan file missing", false, [](Tx& g) { fs::remove(g.dir.path() / (g.plan.tree() + "/plan.json")); }, plain,
         ""},
        {"other sequence", false, nothing,
         [](Tx& g, const acknowledgeOp&) { return Activate(g.in, ".", 42, g.plan.next.anchor.digest, false); },
         "actualizacion rechazada"},
        {"other digest", false, nothing,
         [](Tx& g, const acknowledgeOp&) { return Activate(g.in, ".", 41, std::string(64, 'e'), false); },
         "actualizacion rechazada"},
        {"other release name", false, nothing,
         [](Tx& g, const acknowledgeOp&) { return Activate(g.in, "r41", 41, g.plan.next.anchor.digest, false); },
         "actualizacion rechazada"},
        {"not a slot installer", false, [](Tx& g) { g.in.slot = false; }, plain, "actualizacion rechazada"},
        {"self false for a launcher plan", true, nothing, plain, "actualizacion rechazada"},
        {"self false with acknowledge for a launcher plan", true, nothing,
         [](Tx& g, const acknowledgeOp& ack) { return g.run(false, ack); }, "actualizacion rechazada"},
        {"self true for a plan without the launcher", false, nothing, self, "actualizacion rechazada"},
        {"self true without acknowledge", true, nothing, [](Tx& g, const acknowledgeOp&) { return g.run(true, {}); },
         "actualizacion rechazada"},
        {"highest anchor moved on", false,
         [](Tx& g) {
             g.dir.put(".update/highest.json", *json(Anchor{42, std::string(64, 'e')}));
         },
         plain, "actualizacion rechazada"},
        {"highest anchor missing", false, [](Tx& g) { fs::remove(g.dir.path() / ".update/highest.json"); }, plain,
         "actualizacion rechazada"},
        {"active state holds a release", false,
         [](Tx& g) {
             slotState s = g.plan.previous;
             s.hold = g.plan.next.anchor;
             g.dir.put(".update/active.json", *json(s));
         },
         plain, "actualizacion rechazada"},
        {"active state is already the next one", false,
         [](Tx& g) { g.dir.put(".update/active.json", *json(g.plan.next)); }, plain, "actualizacion rechazada"},
        {"active state unreadable", false, [](Tx& g) { g.dir.put(".update/active.json", "{"); }, plain, ""},
        {"catalog expired", false, [](Tx& g) { g.clock.advance(std::chrono::hours(24 * 8)); }, plain, ""},
        {"backup folder is a file", false, [](Tx& g) { g.dir.put(g.plan.tree() + "/b", "archivo"); }, plain,
         "actualizacion rechazada"},
        {"live file edited", false, [](Tx& g) { g.dir.put("quorin/config.ini", "[juego]\neditado\n"); }, plain,
         "preflight quorin/config.ini: actualizacion rechazada"},
        {"live launcher edited", true, [](Tx& g) { g.dir.put("Vuro.exe", "lanzador 40 tocado"); }, self,
         "preflight Vuro.exe: actualizacion rechazada"},
        {"deleted file edited", false, [](Tx& g) { g.dir.put("data/old.dat", "viejo!"); }, plain,
         "preflight data/old.dat: actualizacion rechazada"},
        {"added file already there", false, [](Tx& g) { g.dir.put("data/new.dat", "nuevo"); }, plain,
         "preflight data/new.dat: actualizacion rechazada"},
        {"file left in a backup slot", false, [](Tx& g) { g.dir.put(g.plan.backup("data/old.dat"), "viejo"); }, plain,
         "preflight data/old.dat: actualizacion rechazada"},
        {"staged file changed", false, [](Tx& g) { g.dir.put(g.plan.stage("data/new.dat"), "nuevx"); }, plain,
         "preflight data/new.dat: actualizacion rechazada"},
        // A missing staged file is an opening error, not a content refusal.
        {"staged file missing", false, [](Tx& g) { fs::remove(g.dir.path() / g.plan.stage("data/new.dat")); }, plain,
         "", false},
    };
    for (const Case& c : cases) {
        Tx g(c.newLauncher);
        g.in.Options.MoveWorkers = 1;
        c.spoil(g);
        const Snapshot before = snapshot(g.dir.path());
        int acks = 0;
        Error err = c.call(g, [&] { return ++acks, Error(); });
        ASSERT_TRUE(err) << c.name;
        if (!c.want.empty()) {
            EXPECT_EQ(err.text(), c.want) << c.name;
        }
        if (c.rejected) {
            EXPECT_TRUE(err.is(errUpdateRejected)) << c.name << ": " << err.text();
        }
        EXPECT_EQ(diff(before, snapshot(g.dir.path())), "") << c.name;
        EXPECT_EQ(acks, 0) << c.name;
        EXPECT_TRUE(g.points.empty()) << c.name << ": " << g.points.front();
        if (std::string(c.name) != "journal open" && std::string(c.name) != "journal unreadable") {
            EXPECT_FALSE(g.has(".update/journal.json")) << c.name;
        }
    }
}

TEST(SlotActivate, AcknowledgeRunsWithTheNewStateBeforeTheCommit) {
    Tx g(true);
    bool called = false;
    Error err = g.run(true, [&]() -> Error {
        called = true;
        auto pending = PendingSelf(g.in);
        EXPECT_TRUE(pending && *pending);
        auto j = g.journal();
        EXPECT_EQ(j, (slotDecision{2, g.plan.id, "apply", true}));
        EXPECT_EQ(g.state(), g.plan.next);
        EXPECT_EQ(g.dir.get("Vuro.exe"), "lanzador 41");
        EXPECT_EQ(g.points.empty() ? "" : g.points.back(), "slot-pointer");
        // The new launcher proves it is the one this transaction installed.
        Error v = VerifyPendingBootstrap(g.in, ".", g.plan.next.anchor.sequence, g.plan.next.anchor.digest);
        EXPECT_FALSE(v) << v.text();
        return Error();
    });
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(called);
    EXPECT_FALSE(*PendingSelf(g.in));
}

TEST(SlotActivate, FailedAcknowledgeLeavesTheTransactionForRecovery) {
    Tx g(true);
    const Snapshot before = snapshot(g.dir.path());
    const std::string active = g.dir.get(".update/active.json");
    const Error refused = Error::make("el lanzador nuevo no respondio");
    Error err = g.run(true, [&] { return refused; });
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.sameAs(refused)) << err.text();

    EXPECT_EQ(g.journal(), (slotDecision{2, g.plan.id, "apply", true}));
    EXPECT_TRUE(*PendingSelf(g.in));
    EXPECT_EQ(g.state(), g.plan.next);
    EXPECT_EQ(g.dir.get("Vuro.exe"), "lanzador 41");
    EXPECT_EQ(g.dir.get(g.plan.backup("Vuro.exe")), "lanzador 40");
    EXPECT_EQ(g.points.back(), "slot-pointer");

    Error rec = Recover(g.in);
    ASSERT_FALSE(rec) << rec.text();
    EXPECT_FALSE(g.has(".update/journal.json"));
    EXPECT_EQ(g.dir.get(".update/active.json"), active);
    EXPECT_EQ(g.state(), g.plan.previous);
    // Every live file is back exactly; the new launcher was overwritten by the backup.
    const Snapshot after = snapshot(g.dir.path());
    for (const auto& [path, bytes] : before) {
        if (path.starts_with(".update/")) continue;
        auto it = after.find(path);
        ASSERT_NE(it, after.end()) << path;
        EXPECT_EQ(it->second, bytes) << path;
    }
    for (const auto& [path, bytes] : after) {
        if (!path.starts_with(".update/") && !path.ends_with("/")) {
            EXPECT_TRUE(before.contains(path)) << path;
        }
    }
    EXPECT_FALSE(g.has(g.plan.backup("Vuro.exe")));
}

TEST(SlotActivate, RepairKeepsTheRollbackTargetAndItsOwnWork) {
    Tx g(false);
    ASSERT_FALSE(g.run(false));
    const slotPlan update = g.plan;
    g.dir.put("data/new.dat", "danado!");
    g.plan = g.prepare(41, v41(false));
    ASSERT_EQ(g.plan.previous, g.plan.next);
    ASSERT_EQ(g.plan.changes.size(), 1u);
    EXPECT_EQ(g.plan.changes[0].action, "repair");
    const std::string previousRef = g.dir.get(".update/slot-previous.json");
    const std::string workRef = g.dir.get(".update/slot-work.json");

    Error err = g.run(false);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(g.dir.get("data/new.dat"), "nuevo");
    EXPECT_EQ(g.dir.get(".update/slot-previous.json"), previousRef);
    EXPECT_EQ(g.dir.get(".update/slot-work.json"), workRef);
    EXPECT_EQ(*slotRef(g.in, store::kWorkRef), g.plan.id);
    EXPECT_EQ(g.dir.get(g.plan.backup("data/new.dat")), "danado!");
    EXPECT_TRUE(g.has(g.plan.tree() + "/plan.json"));
    EXPECT_TRUE(g.has(update.tree() + "/plan.json"));  // not retired by a repair
    EXPECT_FALSE(g.has(".update/retired"));
    EXPECT_FALSE(g.has(".update/journal.json"));
    EXPECT_EQ(g.state(), update.next);
    EXPECT_EQ(g.points,
              (std::vector<std::string>{"slot-journal-apply", "slot-backup:data/new.dat", "slot-install:data/new.dat",
                                        "slot-cache", "slot-pointer", "slot-journal-commit", "slot-journal-clear"}));
}

TEST(SlotActivate, UndoneAttemptCanBeActivatedAgain) {
    for (const char* point : {"slot-journal-apply", "slot-backup:quorin/config.ini", "slot-install:data/new.dat",
                              "slot-backup:data/old.dat", "slot-cache", "slot-pointer"}) {
        Tx g(false);
        g.stopAt = point;
        Error err = g.run(false);
        ASSERT_TRUE(err.is(kStop)) << point << ": " << err.text();
        ASSERT_TRUE(g.has(".update/journal.json")) << point;
        Error rec = Recover(g.in);
        ASSERT_FALSE(rec) << point << ": " << rec.text();
        g.expectFiles(v40(), {"data/new.dat", "data/maps/deep/n.dat"}, point);
        EXPECT_EQ(g.state(), g.plan.previous) << point;

        g.stopAt.clear();
        err = g.run(false);
        ASSERT_FALSE(err) << point << ": " << err.text();
        g.expectFiles(v41(false), {"data/old.dat"}, point);
        EXPECT_EQ(g.state(), g.plan.next) << point;
        EXPECT_FALSE(g.has(".update/journal.json")) << point;
    }
}

TEST(SlotActivate, SelfPlanAfterAnUndoneAttemptNeverLeavesAMixedFolder) {
    // Once the launcher was copied or swapped, its slots no longer look
    // untouched; whatever a second attempt does, recovery ends in one release.
    for (const char* point : {"slot-bootstrap-part", "slot-bootstrap-backup", "slot-bootstrap", "slot-ack"}) {
        Tx g(true);
        const acknowledgeOp ack = [] { return Error(); };
        g.stopAt = point;
        ASSERT_TRUE(g.run(true, ack).is(kStop)) << point;
        Error rec = Recover(g.in);
        ASSERT_FALSE(rec) << point << ": " << rec.text();
        g.expectFiles(v40(), {"data/new.dat", "data/maps/deep/n.dat"}, point);

        g.stopAt.clear();
        if (Error again = g.run(true, ack)) {
            // Only the partial copy was left: the retry discards it and goes through.
            EXPECT_NE(std::string(point), "slot-bootstrap-part") << again.text();
            rec = Recover(g.in);
            ASSERT_FALSE(rec) << point << ": " << rec.text();
            g.expectFiles(v40(), {"data/new.dat", "data/maps/deep/n.dat"}, point);
            EXPECT_EQ(g.state(), g.plan.previous) << point;
        } else {
            g.expectFiles(v41(true), {"data/old.dat"}, point);
            EXPECT_EQ(g.state(), g.plan.next) << point;
        }
        EXPECT_FALSE(g.has(".update/journal.json")) << point;
    }
}

TEST(SlotActivate, LauncherIsRecognisedWhateverItsLetterCase) {
    const Files from = {{"vuro.exe", "lanzador 40"}, {"quorin/config.ini", kOldConfig}};
    const Files to = {{"vuro.exe", "lanzador 41"}, {"quorin/config.ini", kNewConfig}};
    Tx g(from, to);
    ASSERT_NE(g.plan.selfChange(), nullptr);
    Error err = g.run(false);
    EXPECT_TRUE(err.is(errUpdateRejected)) << err.text();
    EXPECT_FALSE(g.has(".update/journal.json"));

    const Error refused = Error::make("sin respuesta");
    err = g.run(true, [&] { return refused; });
    ASSERT_TRUE(err.sameAs(refused)) << err.text();
    EXPECT_EQ(g.dir.get("vuro.exe"), "lanzador 41");
    EXPECT_TRUE(*PendingSelf(g.in));
    err = Recover(g.in);
    ASSERT_FALSE(err) << err.text();
    g.expectFiles(from, {}, "recovered");
    EXPECT_EQ(g.state(), g.plan.previous);
    EXPECT_FALSE(g.has(g.plan.backup("vuro.exe")));
}

TEST(SlotActivate, VerifyPendingBootstrap) {
    struct Case {
        const char* name;
        bool newLauncher;
        std::string stopAt;  // activation runs until this checkpoint fails; empty: not run
        std::function<void(Tx&)> spoil;
        std::int64_t sequence = 41;  // asked for
        bool otherDigest = false;
        bool ok = false;
    };
    const auto nothing = [](Tx&) {};
    const std::vector<Case> cases = {
        {"open self transaction", true, "slot-pointer", nothing, 41, false, true},
        {"after the launcher was swapped", true, "slot-bootstrap", nothing, 41, false, true},
        {"live launcher differs", true, "slot-pointer", [](Tx& g) { g.dir.put("Vuro.exe", "lanzador 4l"); }},
        {"live launcher missing", true, "slot-pointer", [](Tx& g) { fs::remove(g.dir.path() / "Vuro.exe"); }},
        {"launcher not swapped yet", true, "slot-bootstrap-backup", nothing},
        {"no journal", true, "", nothing},
        {"journal not self", false, "slot-pointer", nothing},
        {"journal decided", true, "slot-journal-commit", nothing},
        {"another sequence", true, "slot-pointer", nothing, 42},
        {"another digest", true, "slot-pointer", nothing, 41, true},
    };
    for (const Case& c : cases) {
        Tx g(c.newLauncher);
        if (!c.stopAt.empty()) {
            g.stopAt = c.stopAt;
            const acknowledgeOp ack = [] { return Error(); };
            Error err = c.newLauncher ? g.run(true, ack) : g.run(false);
            ASSERT_TRUE(err.is(kStop)) << c.name << ": " << err.text();
        }
        c.spoil(g);
        const std::string digest = c.otherDigest ? std::string(64, 'e') : g.plan.next.anchor.digest;
        Error err = VerifyPendingBootstrap(g.in, ".", c.sequence, digest);
        if (c.ok) {
            EXPECT_FALSE(err) << c.name << ": " << err.text();
        } else {
            EXPECT_TRUE(err.is(errUpdateRejected)) << c.name << ": " << err.text();
        }
    }
}

TEST(SlotActivate, WriteBootstrapACK) {
    struct Case {
        std::string token;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"0123456789abcdef0123456789abcdef", true},
        {"ffffffffffffffffffffffffffffffff", true},
        {"0123456789abcdeF0123456789abcdef", false},
        {"0123456789ABCDEF0123456789ABCDEF", false},
        {"0123456789abcdef0123456789abcde", false},
        {"0123456789abcdef0123456789abcdef0", false},
        {"0123456789abcdef0123456789abcdeg", false},
        {"0123456789abcdef-123456789abcdef", false},
        {"", false},
    };
    for (const Case& c : cases) {
        GameFolder g("vuro-ack");
        Error err = WriteBootstrapACK(g.in, c.token);
        const std::string file = ".update/health-" + c.token;
        if (c.ok) {
            ASSERT_FALSE(err) << c.token << ": " << err.text();
            EXPECT_EQ(g.dir.get(file), c.token);
        } else {
            EXPECT_TRUE(err.is(errUpdateRejected)) << "[" << c.token << "]";
            EXPECT_TRUE(fs::is_empty(g.dir.path() / ".update")) << "[" << c.token << "]";
        }
    }
}

}  // namespace
}  // namespace orvelplan
