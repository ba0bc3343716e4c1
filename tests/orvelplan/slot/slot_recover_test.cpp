#include "orvelplan/slot/slot_recover.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/store/store_layout.h"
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

TEST(SlotRecover, NothingToDoWithoutAJournal) {
    Tx g(true);
    const Snapshot before = snapshot(g.dir.path());
    Error err = Recover(g.in);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(diff(before, snapshot(g.dir.path())), "");
    EXPECT_TRUE(g.points.empty());
    EXPECT_TRUE(g.phases.empty());
}

// Contents of one change's live file, backup slot, stage slot and partial
// launcher backup (backup + ".tmp"); none is no file.
struct Slots {
    std::optional<std::string> live, backup, stage, part;
    bool operator==(const Slots&) const = default;
};
std::string show(const std::optional<std::string>& s) {
    return s ? "\"" + *s + "\"" : "none";
}
std::ostream& operator<<(std::ostream& os, const Slots& s) {
    return os << "{live " << show(s.live) << ", backup " << show(s.backup) << ", stage " << show(s.stage) << ", part "
              << show(s.part) << "}";
}
std::vector<std::string> slotPaths(const Tx& g, const std::string& path) {
    return {path, g.plan.backup(path), g.plan.stage(path), g.plan.backup(path) + ".tmp"};
}
void place(Tx& g, const std::string& path, const Slots& s) {
    const std::vector<std::string> paths = slotPaths(g, path);
    const std::optional<std::string>* want[] = {&s.live, &s.backup, &s.stage, &s.part};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        fs::remove(g.dir.path() / paths[i]);
        if (*want[i]) g.dir.put(paths[i], **want[i]);
    }
}
Slots look(const Tx& g, const std::string& path) {
    const std::vector<std::string> paths = slotPaths(g, path);
    std::optional<std::string> got[4];
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (g.has(paths[i])) got[i] = g.dir.get(paths[i]);
    }
    return Slots{got[0], got[1], got[2], got[3]};
}

TEST(SlotRecover, UndoOfEachStateOfAChange) {
    const std::string X = "ajeno";  // content neither side of the change had
    const auto none = std::nullopt;
    struct Row {
        const char* name;
        std::string path;
        Slots found;
        bool ok;
        Slots undone;  // for a refusal: what was found
        std::vector<std::string> points;
    };
    const std::vector<Row> rows = {
        {"replace, not yet moved",
         "quorin/config.ini",
         {kOldConfig, none, kNewConfig, none},
         true,
         {kOldConfig, none, kNewConfig, none},
         {}},
        {"replace, old in backup and new not installed",
         "quorin/config.ini",
         {none, kOldConfig, kNewConfig, none},
         true,
         {kOldConfig, none, kNewConfig, none},
         {"slot-undo-backup:quorin/config.ini"}},
        {"replace, new installed",
         "quorin/config.ini",
         {kNewConfig, kOldConfig, none, none},
         true,
         {kOldConfig, none, kNewConfig, none},
         {"slot-undo-stage:quorin/config.ini", "slot-undo-backup:quorin/config.ini"}},
        {"add, not yet moved", "data/new.dat", {none, none, "nuevo", none}, true, {none, none, "nuevo", none}, {}},
        {"add, installed",
         "data/new.dat",
         {"nuevo", none, none, none},
         true,
         {none, none, "nuevo", none},
         {"slot-undo-stage:data/new.dat"}},
        {"add in new folders, installed",
         "data/maps/deep/n.dat",
         {"profundo", none, none, none},
         true,
         {none, none, "profundo", none},
         {"slot-undo-stage:data/maps/deep/n.dat"}},
        {"delete, not yet moved", "data/old.dat", {"viejo", none, none, none}, true, {"viejo", none, none, none}, {}},
        {"delete, in backup",
         "data/old.dat",
         {none, "viejo", none, none},
         true,
         {"viejo", none, none, none},
         {"slot-undo-backup:data/old.dat"}},
        {"launcher not swapped, no backup",
         "Vuro.exe",
         {kOldLauncher, none, kNewLauncher, none},
         true,
         {kOldLauncher, none, kNewLauncher, none},
         {}},
        {"launcher not swapped, backup copied",
         "Vuro.exe",
         {kOldLauncher, kOldLauncher, kNewLauncher, none},
         true,
         {kOldLauncher, kOldLauncher, kNewLauncher, none},
         {}},
        {"launcher not swapped, partial backup copy",
         "Vuro.exe",
         {kOldLauncher, none, kNewLauncher, "lanz"},
         true,
         {kOldLauncher, none, kNewLauncher, "lanz"},
         {}},
        {"launcher swapped",
         "Vuro.exe",
         {kNewLauncher, kOldLauncher, none, none},
         true,
         {kOldLauncher, none, none, none},
         {"slot-undo-aside", "slot-undo-bootstrap"}},
        {"launcher swapped and moved aside",
         "Vuro.exe",
         {none, kOldLauncher, none, none},
         true,
         {kOldLauncher, none, none, none},
         {"slot-undo-backup:Vuro.exe"}},
        // anything else
        {"replace, foreign live file", "quorin/config.ini", {X, kOldConfig, none, none}, false, {}, {}},
        {"replace, foreign live file and nothing moved",
         "quorin/config.ini",
         {X, none, kNewConfig, none},
         false,
         {},
         {}},
        {"replace, foreign backup", "quorin/config.ini", {none, X, kNewConfig, none}, false, {}, {}},
        {"replace, foreign stage", "quorin/config.ini", {kOldConfig, none, X, none}, false, {}, {}},
        {"replace, old content nowhere", "quorin/config.ini", {none, none, kNewConfig, none}, false, {}, {}},
        {"replace, new both live and staged",
         "quorin/config.ini",
         {kNewConfig, kOldConfig, kNewConfig, none},
         false,
         {},
         {}},
        {"replace, old both live and in backup",
         "quorin/config.ini",
         {kOldConfig, kOldConfig, kNewConfig, none},
         false,
         {},
         {}},
        {"add, new both live and staged", "data/new.dat", {"nuevo", none, "nuevo", none}, false, {}, {}},
        {"add, foreign live file", "data/new.dat", {X, none, "nuevo", none}, false, {}, {}},
        {"add, something in the backup", "data/new.dat", {none, "nuevo", "nuevo", none}, false, {}, {}},
        {"delete, old content nowhere", "data/old.dat", {none, none, none, none}, false, {}, {}},
        {"delete, something staged", "data/old.dat", {"viejo", none, "viejo", none}, false, {}, {}},
        {"launcher swapped, foreign backup", "Vuro.exe", {kNewLauncher, X, none, none}, false, {}, {}},
        {"launcher new, old content nowhere", "Vuro.exe", {kNewLauncher, none, none, none}, false, {}, {}},
        {"launcher foreign", "Vuro.exe", {X, kOldLauncher, none, none}, false, {}, {}},
    };
    for (const Row& r : rows) {
        Tx g(true);
        place(g, r.path, r.found);
        const slotChange& c = g.change(r.path);
        Error err = slotUndo(g.in, g.plan, c);
        const Slots after = look(g, r.path);
        if (r.ok) {
            ASSERT_FALSE(err) << r.name << ": " << err.text();
            EXPECT_EQ(after, r.undone) << r.name;
        } else {
            EXPECT_TRUE(err.is(errUpdateRejected)) << r.name << ": " << err.text();
            EXPECT_EQ(after, r.found) << r.name;
        }
        EXPECT_EQ(g.points, r.points) << r.name;
        // The new launcher moved aside is gone once the old one is back.
        EXPECT_EQ(g.storeNames("aside-"), std::vector<std::string>{}) << r.name;
        if (!r.ok) continue;
        // Once undone, undoing again finds nothing to do.
        g.points.clear();
        err = slotUndo(g.in, g.plan, c);
        EXPECT_FALSE(err) << r.name << " (again): " << err.text();
        EXPECT_EQ(look(g, r.path), r.undone) << r.name << " (again)";
        EXPECT_TRUE(g.points.empty()) << r.name << " (again)";
    }
}

TEST(SlotRecover, CrashBetweenBackupAndInstallPutsTheBackupBack) {
    Tx g(false);
    g.in.Options.MoveWorkers = 1;
    g.crashAt("slot-backup:quorin/config.ini");
    EXPECT_FALSE(g.has("quorin/config.ini"));
    EXPECT_EQ(g.dir.get(g.plan.backup("quorin/config.ini")), kOldConfig);

    Error err = Recover(g.in);
    ASSERT_FALSE(err) << err.text();
    g.expectUndone("backup");
    EXPECT_EQ(g.points, (std::vector<std::string>{"slot-undo-backup:quorin/config.ini", "slot-undo-pointer"}));
}

TEST(SlotRecover, CrashAfterThePointerUndoesEveryChangeInReverse) {
    Tx g(false);
    const std::string previous = g.dir.get(".update/active.json");
    g.crashAt("slot-pointer");
    EXPECT_EQ(g.state(), g.plan.next);
    auto j = slotReadJournal(g.in);
    ASSERT_TRUE(j && *j);
    EXPECT_EQ((*j)->phase, "apply");

    Error err = Recover(g.in);
    ASSERT_FALSE(err) << err.text();
    g.expectUndone("pointer");
    EXPECT_EQ(g.dir.get(".update/active.json"), previous);
    EXPECT_EQ(g.points,
              (std::vector<std::string>{"slot-undo-backup:data/old.dat", "slot-undo-stage:data/maps/deep/n.dat",
                                        "slot-undo-stage:data/new.dat", "slot-undo-stage:quorin/config.ini",
                                        "slot-undo-backup:quorin/config.ini", "slot-undo-pointer"}));
    EXPECT_EQ(g.phases, (std::vector<std::string>{"recuperacion"}));
}

TEST(SlotRecover, OpenTransactionAtTheNextStateIsRolledBack) {
    struct Case {
        const char* name;
        bool newLauncher;
        std::string point;
    };
    const Case cases[] = {{"plain, pointer", false, "slot-pointer"},
                          {"self, pointer", true, "slot-pointer"},
                          {"self, acknowledged", true, "slot-ack"}};
    for (const Case& c : cases) {
        Tx g(c.newLauncher);
        g.crashAt(c.point);
        ASSERT_EQ(g.state(), g.plan.next) << c.name;
        Error err = Recover(g.in);
        ASSERT_FALSE(err) << c.name << ": " << err.text();
        g.expectUndone(c.name);
        EXPECT_FALSE(*PendingSelf(g.in)) << c.name;
    }
}

// The launcher goes back in two moves; a cut between them leaves the old one
// in its backup, and the next recovery puts it back from there.
TEST(SlotRecover, CutBetweenTheLauncherMovesIsRecoveredNextTime) {
    for (const char* point : {"slot-pointer", "slot-ack"}) {
        SCOPED_TRACE(point);
        Tx g(true);
        g.crashAt(point);
        g.stopAt = "slot-undo-aside";
        Error err = Recover(g.in);
        ASSERT_TRUE(err.is(kStop)) << err.text();
        EXPECT_EQ(err.text(), "recuperacion Vuro.exe: corte de prueba");
        EXPECT_FALSE(g.has("Vuro.exe"));
        EXPECT_EQ(g.dir.get(g.plan.backup("Vuro.exe")), kOldLauncher);
        const std::vector<std::string> aside = g.storeNames("aside-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(store::launcherAsideName(aside[0])) << aside[0];
        EXPECT_TRUE(aside[0].starts_with("aside-" + g.plan.id + "-")) << aside[0];
        EXPECT_EQ(g.dir.get(std::string(store::kFolder) + "/" + aside[0]), kNewLauncher);
        EXPECT_EQ(g.journal()->phase, "apply");

        g.stopAt.clear();
        g.points.clear();
        err = Recover(g.in);
        ASSERT_FALSE(err) << err.text();
        g.expectUndone(point);
        EXPECT_EQ(g.points, (std::vector<std::string>{"slot-undo-backup:Vuro.exe", "slot-undo-pointer"}));
        // The copy moved aside waits for the background reclaim.
        EXPECT_EQ(g.storeNames("aside-"), aside);
    }
}

TEST(SlotRecover, UndoWritesThePreviousStateEvenWhenNoneWasRecorded) {
    Tx g(false);
    fs::remove(g.dir.path() / ".update/active.json");
    g.crashAt("slot-cache");
    ASSERT_FALSE(g.has(".update/active.json"));
    Error err = Recover(g.in);
    ASSERT_FALSE(err) << err.text();
    g.expectUndone("no state");
}

TEST(SlotRecover, DecidedTransactionIsCompletedOnceAndThenLeftAlone) {
    for (const char* point : {"slot-journal-commit", "slot-retention"}) {
        Tx g(true);
        g.crashAt(point);
        Error err = Recover(g.in);
        ASSERT_FALSE(err) << point << ": " << err.text();
        g.expectCompleted(point);
        EXPECT_EQ(g.dir.get(g.plan.backup("quorin/config.ini")), kOldConfig) << point;
        EXPECT_EQ(g.dir.get(g.plan.backup("Vuro.exe")), kOldLauncher) << point;
        EXPECT_EQ(g.points, (std::vector<std::string>{"slot-retention", "slot-journal-clear"})) << point;

        const Snapshot done = snapshot(g.dir.path());
        g.points.clear();
        for (int i = 0; i < 2; ++i) {
            err = Recover(g.in);
            ASSERT_FALSE(err) << point << ": " << err.text();
        }
        EXPECT_EQ(diff(done, snapshot(g.dir.path())), "") << point;
        EXPECT_TRUE(g.points.empty()) << point;
    }
}

TEST(SlotRecover, FileReplacedAfterTheCrashStopsRecovery) {
    Tx g(false);
    g.crashAt("slot-cache");
    const std::string journal = g.dir.get(".update/journal.json");
    g.dir.put("quorin/config.ini", "[juego]\npuesto por el jugador\n");

    Error err = Recover(g.in);
    EXPECT_EQ(err.text(), "recuperacion quorin/config.ini: actualizacion rechazada");
    EXPECT_TRUE(err.is(errUpdateRejected));
    EXPECT_EQ(g.dir.get(".update/journal.json"), journal);
    EXPECT_EQ(g.dir.get("quorin/config.ini"), "[juego]\npuesto por el jugador\n");
    EXPECT_EQ(g.dir.get(g.plan.backup("quorin/config.ini")), kOldConfig);
    EXPECT_EQ(g.state(), g.plan.previous);  // never pointed further

    // With the file as the transaction left it, recovery goes on from there.
    g.dir.put("quorin/config.ini", kNewConfig);
    err = Recover(g.in);
    ASSERT_FALSE(err) << err.text();
    g.expectUndone("after the fix");
}

TEST(SlotRecover, RefusalsMoveNothing) {
    struct Case {
        const char* name;
        bool newLauncher;
        std::string point;
        std::function<void(Tx&)> spoil;
    };
    const std::vector<Case> cases = {
        {"journal says self, plan does not replace the launcher", false, "slot-cache",
         [](Tx& g) {
             g.dir.put(".update/journal.json", *json(slotDecision{2, g.plan.id, "apply", true}));
         }},
        {"journal says not self, plan replaces the launcher", true, "slot-pointer",
         [](Tx& g) {
             g.dir.put(".update/journal.json", *json(slotDecision{2, g.plan.id, "apply", false}));
         }},
        {"current state is neither side", false, "slot-cache",
         [](Tx& g) {
             g.dir.put(".update/active.json", *json(slotState{2, ".", Anchor{42, std::string(64, 'e')}, {}}));
         }},
        {"current state holds a release", false, "slot-pointer",
         [](Tx& g) {
             slotState s = g.plan.next;
             s.hold = Anchor{42, std::string(64, 'e')};
             g.dir.put(".update/active.json", *json(s));
         }},
        {"current state unreadable", false, "slot-cache", [](Tx& g) { g.dir.put(".update/active.json", "{"); }},
        {"decided but the previous state is active", false, "slot-cache",
         [](Tx& g) {
             g.dir.put(".update/journal.json", *json(slotDecision{2, g.plan.id, "commit", false}));
         }},
        {"decided but no state is active", false, "slot-journal-commit",
         [](Tx& g) { fs::remove(g.dir.path() / ".update/active.json"); }},
        {"decided, a deleted file is back", false, "slot-journal-commit",
         [](Tx& g) { g.dir.put("data/old.dat", "viejo"); }},
        {"plan no longer agrees with its catalog", false, "slot-cache",
         [](Tx& g) {
             slotPlan p = g.plan;
             p.changes[0].next->size += 1;
             g.dir.put(p.tree() + "/plan.json", *json(p));
         }},
        {"plan missing", false, "slot-cache", [](Tx& g) { fs::remove(g.dir.path() / (g.plan.tree() + "/plan.json")); }},
    };
    for (const Case& c : cases) {
        Tx g(c.newLauncher);
        g.crashAt(c.point);
        c.spoil(g);
        const Snapshot before = snapshot(g.dir.path());
        Error err = Recover(g.in);
        EXPECT_TRUE(err.is(errUpdateRejected)) << c.name << ": " << err.text();
        EXPECT_EQ(diff(before, snapshot(g.dir.path())), "") << c.name;
        EXPECT_TRUE(g.points.empty()) << c.name << ": " << g.points.front();
    }
}

TEST(SlotRecover, ExpiredCatalogDoesNotBlockRecovery) {
    for (const char* point : {"slot-backup:data/old.dat", "slot-pointer", "slot-journal-commit"}) {
        Tx g(false);
        g.crashAt(point);
        g.clock.advance(std::chrono::hours(24 * 8));
        ASSERT_FALSE(loadSlotCatalog(g.in, g.plan.next.anchor, true)) << point;  // expired indeed
        Error err = Recover(g.in);
        ASSERT_FALSE(err) << point << ": " << err.text();
        if (std::string(point) == "slot-journal-commit") {
            g.expectCompleted(point);
        } else {
            g.expectUndone(point);
        }
    }
}

TEST(SlotRecover, DamagedJournalIsAnError) {
    struct Case {
        const char* name;
        std::function<std::string(const Tx&)> journal;
        bool rejected;
    };
    const std::vector<Case> cases = {
        {"schema 1",
         [](const Tx& g) { return R"({"schema":1,"id":")" + g.plan.id + R"(","phase":"apply","self":false})"; }, true},
        {"id not hex", [](const Tx&) { return R"({"schema":2,"id":"zz","phase":"apply","self":false})"; }, true},
        {"upper-case id",
         [](const Tx& g) {
             std::string id = g.plan.id;
             for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             id[0] = 'A';
             return R"({"schema":2,"id":")" + id + R"(","phase":"apply","self":false})";
         },
         true},
        {"unknown phase",
         [](const Tx& g) { return R"({"schema":2,"id":")" + g.plan.id + R"(","phase":"undo","self":false})"; }, true},
        {"unknown member",
         [](const Tx& g) { return R"({"schema":2,"id":")" + g.plan.id + R"(","phase":"apply","self":false,"x":1})"; },
         true},
        {"not json", [](const Tx&) { return std::string("diario"); }, true},
        {"another transaction's id",
         [](const Tx&) { return R"({"schema":2,"id":"fedcba9876543210fedcba9876543210","phase":"apply"})"; }, true},
    };
    for (const Case& c : cases) {
        Tx g(false);
        g.crashAt("slot-cache");
        g.dir.put(".update/journal.json", c.journal(g));
        const Snapshot before = snapshot(g.dir.path());
        Error err = Recover(g.in);
        ASSERT_TRUE(err) << c.name;
        if (c.rejected) {
            EXPECT_TRUE(err.is(errUpdateRejected)) << c.name << ": " << err.text();
        }
        EXPECT_EQ(diff(before, snapshot(g.dir.path())), "") << c.name;
        EXPECT_TRUE(g.points.empty()) << c.name;
    }
}

TEST(SlotRecover, NoDeletionLeft) {
    Tx g(false);
    EXPECT_TRUE(slotVerifyNoDeletion(g.in, g.plan).is(errUpdateRejected));  // data/old.dat is still there
    fs::rename(g.dir.path() / "data/old.dat", g.dir.path() / "data/old.bak");
    EXPECT_FALSE(slotVerifyNoDeletion(g.in, g.plan));
    fs::create_directories(g.dir.path() / "data/old.dat");
    EXPECT_TRUE(slotVerifyNoDeletion(g.in, g.plan).is(errUpdateRejected));  // not even a folder
}

}  // namespace
}  // namespace orvelplan
