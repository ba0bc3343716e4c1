#include "orvelplan/slot/slot_rollback.h"

#include <gtest/gtest.h>

#include "base/shared_errors.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/slot/slot_retention.h"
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

const std::string kTargetID = "0123456789abcdef0123456789abcdef";

const Files kV40 = {{"Vuro.exe", "lanzador 40"}, {"quorin/config.ini", "[juego]\n"}, {"data/old.dat", "viejo"}};
const Files kV41 = {
    {"Vuro.exe", "lanzador 40"}, {"quorin/config.ini", "[juego]\nnuevo=1\n"}, {"data/new.dat", "nuevo"}};

// A game folder whose last release change committed; the origin knows no
// route, so any download shows as a recorded request.
struct Folder : GameFolder {
    std::vector<std::string> points;

    Folder() : GameFolder("vuro-rollback") {
        in.Options.Fault = [this](std::string_view p) {
            points.emplace_back(p);
            return base::Error();
        };
    }
    // Not published: a rollback must never download.
    static Manifest release(std::int64_t seq, const Files& files) {
        Manifest m = sampleManifest();
        m.sequence = seq;
        m.release = "r" + std::to_string(seq);
        m.files.clear();
        for (const auto& [path, text] : files) {
            m.files.push_back({path, "https://cdn.example/r" + std::to_string(seq) + "/" + path,
                               static_cast<std::int64_t>(text.size()), sha256Hex(text)});
        }
        return m;
    }
    Anchor store(const Manifest& m) {
        Anchor a{m.sequence, sha256Hex(*json(m))};
        dir.put(".update/catalogs/" + a.digest + ".json", signManifest(m));
        return a;
    }
    // What committing the change from one release to the other leaves: the
    // new files live, the replaced and deleted ones in the tx folder's
    // backups, the plan, the state files and both catalogs.
    slotPlan commit(const Manifest& from, const Files& fromFiles, const Manifest& to, const Files& toFiles,
                    std::optional<Anchor> hold = std::nullopt) {
        slotPlan plan;
        plan.id = kTargetID;
        plan.previous = slotState{2, ".", store(from), std::nullopt};
        plan.next = slotState{2, ".", store(to), hold};
        std::map<std::string, std::string> old(fromFiles.begin(), fromFiles.end());
        for (const auto& [path, text] : toFiles) {
            auto it = old.find(path);
            if (it != old.end() && it->second == text) {
                old.erase(it);
                continue;
            }
            std::optional<slotAsset> was;
            if (it != old.end()) {
                was = slotAsset{sha256Hex(it->second), static_cast<std::int64_t>(it->second.size())};
                dir.put(plan.backup(path), it->second);
                old.erase(it);
            }
            slotAsset now{sha256Hex(text), static_cast<std::int64_t>(text.size())};
            plan.changes.push_back({path, was ? "replace" : "add", was, now, "", ""});
        }
        for (const auto& [path, text] : old) {
            dir.put(plan.backup(path), text);
            plan.changes.push_back({path, "delete", slotAsset{sha256Hex(text), static_cast<std::int64_t>(text.size())},
                                    std::nullopt, "", ""});
        }
        for (const auto& [path, text] : toFiles) dir.put(path, text);
        dir.put(plan.tree() + "/plan.json", *json(plan));
        dir.put(".update/active.json", *json(plan.next));
        dir.put(".update/highest.json", *json(plan.next.anchor));
        dir.put(".update/slot-previous.json", *json(slotReference{2, plan.id}));
        return plan;
    }
    slotPlan commit41() { return commit(release(40, kV40), kV40, release(41, kV41), kV41); }
    std::vector<std::string> slotPoints() const {
        std::vector<std::string> out;
        for (const auto& p : points) {
            if (p.starts_with("slot-")) out.push_back(p);
        }
        return out;
    }
};

TEST(SlotRollback, RestoresThePreviousReleaseFromItsBackups) {
    Folder f;
    slotPlan target = f.commit41();
    // A later release was accepted but never installed: it is the one held.
    const Anchor a43{43, std::string(64, 'e')};
    f.dir.put(".update/highest.json", *json(a43));

    rollbackOutcome out = PrepareRollback(f.in);
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.next, (Active{".", target.previous.anchor}));
    ASSERT_NE(f.in.slotPrepared, nullptr);
    const slotPlan& plan = *f.in.slotPrepared;
    EXPECT_EQ(plan.previous, target.next);
    EXPECT_EQ(plan.next.anchor, target.previous.anchor);
    EXPECT_EQ(plan.next.hold, a43);
    EXPECT_EQ(plan.retired, kTargetID);
    EXPECT_NE(plan.id, kTargetID);

    std::map<std::string, std::string> actions;
    for (const slotChange& c : plan.changes) actions[c.path] = c.action;
    EXPECT_EQ(actions, (std::map<std::string, std::string>{
                           {"quorin/config.ini", "replace"}, {"data/old.dat", "add"}, {"data/new.dat", "delete"}}));
    // every new file is the backup, byte for byte, and nothing was downloaded
    for (const char* path : {"quorin/config.ini", "data/old.dat"}) {
        EXPECT_EQ(f.dir.get(plan.stage(path)), f.dir.get(target.backup(path))) << path;
    }
    EXPECT_EQ(f.dir.get(plan.stage("quorin/config.ini")), "[juego]\n");
    EXPECT_TRUE(f.http->requests.empty());

    // recorded durably as the prepared work, the target kept for the commit
    auto read = readSlotPlan(f.in, plan.id);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*json(*read), *json(plan));
    EXPECT_EQ(*slotRef(f.in, ".update/slot-work.json"), plan.id);
    EXPECT_TRUE(readSlotPlan(f.in, kTargetID));
    EXPECT_EQ(f.slotPoints(), (std::vector<std::string>{"slot-work", "slot-plan"}));
    // the live folder and the accepted anchors are untouched
    EXPECT_EQ(f.dir.get("quorin/config.ini"), "[juego]\nnuevo=1\n");
    EXPECT_EQ(f.dir.get("data/new.dat"), "nuevo");
    EXPECT_FALSE(fs::exists(f.dir.path() / "data/old.dat"));
    EXPECT_EQ(*f.in.anchor(), a43);
}

TEST(SlotRollback, HoldIsTheHighestAnchorWhenNothingLaterWasAccepted) {
    Folder f;
    slotPlan target = f.commit41();
    rollbackOutcome out = PrepareRollback(f.in);
    ASSERT_FALSE(out.err) << out.err.text();
    ASSERT_NE(f.in.slotPrepared, nullptr);
    EXPECT_EQ(f.in.slotPrepared->next.hold, target.next.anchor);
}

TEST(SlotRollback, Refusals) {
    struct Case {
        const char* name;
        std::function<void(Folder&)> setup;
        std::string want;  // error text; empty: the target catalog's own error
        base::Error is;
    };
    const std::vector<Case> cases = {
        {"no rollback target", [](Folder& f) { fs::remove(f.dir.path() / ".update/slot-previous.json"); },
         "no hay una version anterior disponible", errNoPreviousRelease},
        {"unreadable rollback target",
         [](Folder& f) { f.dir.put(".update/slot-previous.json", "{\"schema\":2,\"id\":\"x\"}"); },
         "no hay una version anterior disponible\nactualizacion rechazada", errNoPreviousRelease},
        {"open transaction",
         [](Folder& f) {
             f.dir.put(".update/journal.json", *json(slotDecision{2, kTargetID, "apply", false}));
         },
         "actualizacion rechazada", errUpdateRejected},
        {"unreadable journal", [](Folder& f) { f.dir.put(".update/journal.json", "{"); }, "", errUpdateRejected},
        {"target plan missing", [](Folder& f) { fs::remove(f.dir.path() / ".update/tx" / kTargetID / "plan.json"); },
         "", base::errNotFound},
        {"target not rollbackable",
         [](Folder& f) {
             slotPlan p = *readSlotPlan(f.in, kTargetID);
             p.rollbackable = false;
             f.dir.put(p.tree() + "/plan.json", *json(p));
         },
         "la version anterior tenia archivos por reparar", errPreviousNeedsRepair},
        {"nothing active", [](Folder& f) { fs::remove(f.dir.path() / ".update/active.json"); },
         "actualizacion rechazada", errUpdateRejected},
        {"active state moved on",
         [](Folder& f) {
             Anchor a42 = f.store(Folder::release(42, kV41));
             f.dir.put(".update/active.json", *json(slotState{2, ".", a42, std::nullopt}));
         },
         "actualizacion rechazada", errUpdateRejected},
        {"active state holds a release",
         [](Folder& f) {
             slotState s = *(*f.in.currentState());
             s.hold = Anchor{44, std::string(64, 'd')};
             f.dir.put(".update/active.json", *json(s));
         },
         "actualizacion rechazada", errUpdateRejected},
        {"active file altered", [](Folder& f) { f.dir.put("data/new.dat", "tocado"); },
         "la version activa necesita reparacion antes de restaurar la anterior", errRollbackNeedsRepair},
        {"backup missing",
         [](Folder& f) { fs::remove(f.dir.path() / ".update/tx" / kTargetID / "b/quorin/config.ini"); }, "",
         base::errNotFound},
        {"no anchor ever accepted", [](Folder& f) { fs::remove(f.dir.path() / ".update/highest.json"); },
         "actualizacion rechazada", errUpdateRejected},
    };
    for (const auto& c : cases) {
        Folder f;
        f.commit41();
        c.setup(f);
        f.in.slotPrepared = std::make_shared<slotPlan>();  // stale from an earlier use
        rollbackOutcome out = PrepareRollback(f.in);
        ASSERT_TRUE(out.err) << c.name;
        if (!c.want.empty()) {
            EXPECT_EQ(out.err.text(), c.want) << c.name;
        }
        EXPECT_TRUE(out.err.is(c.is)) << c.name << ": " << out.err.text();
        EXPECT_EQ(f.in.slotPrepared, nullptr) << c.name;
        EXPECT_TRUE(f.http->requests.empty()) << c.name;
        EXPECT_EQ(f.dir.get("quorin/config.ini"), "[juego]\nnuevo=1\n") << c.name;
        EXPECT_FALSE(fs::exists(f.dir.path() / "data/old.dat")) << c.name;
    }
}

TEST(SlotRollback, ExpiredCatalogFailsWithTheCatalogsError) {
    for (bool previousExpired : {true, false}) {
        Folder f;
        Manifest v40 = Folder::release(40, kV40);
        Manifest v41 = Folder::release(41, kV41);
        (previousExpired ? v40 : v41).expires_at = kNow - 1;
        slotPlan target = f.commit(v40, kV40, v41, kV41);
        const Anchor& expired = previousExpired ? target.previous.anchor : target.next.anchor;
        auto direct = loadSlotCatalog(f.in, expired, true);
        ASSERT_FALSE(direct) << previousExpired;
        ASSERT_TRUE(loadSlotCatalog(f.in, expired, false)) << previousExpired;  // only the time is wrong

        rollbackOutcome out = PrepareRollback(f.in);
        EXPECT_EQ(out.err.text(), direct.error().text()) << previousExpired;
        EXPECT_TRUE(out.err.is(errUpdateRejected)) << previousExpired;
        EXPECT_EQ(f.in.slotPrepared, nullptr) << previousExpired;
    }
}

TEST(SlotRollback, PreviousReleaseWithARetiredRootFileNeedsItsOwnLauncher) {
    ASSERT_FALSE(retiredRootFiles().empty());
    const std::int64_t old = retiredThroughSequence();
    Files before = kV40;
    before.push_back({retiredRootFiles().front(), "icono"});
    Folder f;
    f.commit(Folder::release(old, before), before, Folder::release(old + 1, kV41), kV41);
    rollbackOutcome out = PrepareRollback(f.in);
    EXPECT_EQ(out.err.text(), "la version anterior requiere reinstalar con su propio launcher");
    EXPECT_TRUE(out.err.is(errPreviousNeedsOwnLauncher));
    EXPECT_EQ(f.in.slotPrepared, nullptr);
}

TEST(SlotRollback, CheckpointFailureStopsThereWithTheFolderUntouched) {
    for (const char* point : {"slot-work", "slot-plan"}) {
        Folder f;
        f.commit41();
        base::Error stop = base::Error::make(std::string("corte en ") + point);
        f.in.Options.Fault = [&](std::string_view p) { return p == point ? stop : base::Error(); };
        rollbackOutcome out = PrepareRollback(f.in);
        EXPECT_TRUE(out.err.is(stop)) << point << ": " << out.err.text();
        EXPECT_EQ(f.dir.get("quorin/config.ini"), "[juego]\nnuevo=1\n") << point;
        EXPECT_TRUE(readSlotPlan(f.in, kTargetID)) << point;
    }
}

TEST(SlotRetirement, QueueMovesTheFolderOnceAndReclaimDeletesIt) {
    Folder f;
    slotPlan target = f.commit41();
    const std::string plan = f.dir.get(target.tree() + "/plan.json");
    ASSERT_FALSE(slotQueueRetirement(f.in, kTargetID));
    EXPECT_EQ(f.points, (std::vector<std::string>{"slot-retired-queued"}));
    EXPECT_FALSE(fs::exists(f.dir.path() / target.tree()));
    EXPECT_EQ(f.dir.get(".update/retired/" + kTargetID + "/plan.json"), plan);
    EXPECT_EQ(f.dir.get(".update/retired/" + kTargetID + "/b/data/old.dat"), "viejo");

    // again, and for an id that never had a folder: nothing to do
    EXPECT_FALSE(slotQueueRetirement(f.in, kTargetID));
    EXPECT_FALSE(slotQueueRetirement(f.in, "fedcba9876543210fedcba9876543210"));
    EXPECT_FALSE(slotQueueRetirement(f.in, ""));
    EXPECT_EQ(f.points.size(), 1u);
    EXPECT_TRUE(fs::exists(f.dir.path() / ".update/retired" / kTargetID / "plan.json"));

    ASSERT_FALSE(ReclaimRetired(f.in));
    EXPECT_TRUE(fs::is_empty(f.dir.path() / ".update/retired"));
}

TEST(SlotRetirement, Refusals) {
    struct Case {
        const char* name;
        std::string id;
        std::function<void(Folder&)> setup;
    };
    const std::vector<Case> cases = {
        {"already retired", kTargetID,
         [](Folder& f) { f.dir.put(".update/retired/" + kTargetID + "/plan.json", "{}"); }},
        {"tx path is a file", "fedcba9876543210fedcba9876543210",
         [](Folder& f) { f.dir.put(".update/tx/fedcba9876543210fedcba9876543210", "archivo"); }},
        {"not an id", "../tx", [](Folder&) {}},
        {"upper-case id", "0123456789ABCDEF0123456789ABCDEF", [](Folder&) {}},
    };
    for (const auto& c : cases) {
        Folder f;
        f.commit41();
        c.setup(f);
        base::Error err = slotQueueRetirement(f.in, c.id);
        EXPECT_TRUE(err.is(errUpdateRejected)) << c.name << ": " << err.text();
        EXPECT_TRUE(f.points.empty()) << c.name;
        EXPECT_TRUE(fs::exists(f.dir.path() / ".update/tx" / kTargetID / "plan.json")) << c.name;
    }
}

}  // namespace
}  // namespace orvelplan
