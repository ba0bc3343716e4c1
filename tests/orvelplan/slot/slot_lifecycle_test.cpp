// Several transactions in a row on one folder, as a player's installation
// lives through them: updates, a rollback, the held release offered again,
// repairs, and the retired transactions reclaimed.
#include <gtest/gtest.h>

#include "orvelplan/slot/slot_retention.h"
#include "tests/orvelplan/transaction_fixture.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using base::Error;
namespace fs = std::filesystem;

const Files kV42 = {
    {"Vuro.exe", "lanzador 40"},
    {"quorin/config.ini", "[juego]\nventana=2\n"},
    {"data/keep.dat", "se queda"},
    {"data/new.dat", "nuevo 42"},
};

struct Life : GameFolder {
    Manifest m40 = release(40, kRelease40);
    Manifest m41 = release(41, release41(false));
    Manifest m42 = release(42, kV42);

    Life() : GameFolder("vuro-life") { activate(m40, kRelease40); }

    // Prepares from what the origin offers; false when there is nothing to do.
    bool offer(const Manifest& m) {
        http->answers[kTxCatalogURL] = {200, signManifest(m)};
        prepareOutcome out = PrepareSlotFromOrigin(in, base::Context::background(clock), kTxCatalogURL);
        EXPECT_FALSE(out.err) << out.err.text();
        return in.slotPrepared != nullptr;
    }
    void activatePrepared() {
        ASSERT_TRUE(in.slotPrepared);
        const slotState& next = in.slotPrepared->next;
        Error err = Activate(in, next.release, next.anchor.sequence, next.anchor.digest, false);
        ASSERT_FALSE(err) << err.text();
    }
    void rollBack() {
        rollbackOutcome out = PrepareRollback(in);
        ASSERT_FALSE(out.err) << out.err.text();
        activatePrepared();
    }
    slotState state() {
        auto s = in.currentState();
        EXPECT_TRUE(s && *s);
        return s && *s ? **s : slotState{};
    }
    Anchor anchorOf(const Manifest& m) { return Anchor{m.sequence, sha256Hex(*json(m))}; }
    std::string ref(std::string_view path) {
        auto id = slotRef(in, path);
        EXPECT_TRUE(id);
        return id ? *id : "";
    }
    std::vector<std::string> retired() {
        std::vector<std::string> out;
        const fs::path dirPath = dir.path() / ".update/retired";
        if (fs::exists(dirPath)) {
            for (const auto& e : fs::directory_iterator(dirPath)) out.push_back(e.path().filename().string());
        }
        return out;
    }
};

TEST(SlotLifecycle, RollbackHoldsTheNewerReleaseUntilALaterOneArrives) {
    Life g;
    ASSERT_TRUE(g.offer(g.m41));
    g.activatePrepared();
    const std::string update41 = g.ref(store::kPreviousRef);
    EXPECT_EQ(gameTree(g.dir.path()), Transaction::toTree(release41(false)));

    g.rollBack();
    const std::string rollback = g.ref(store::kPreviousRef);
    EXPECT_NE(rollback, update41);
    EXPECT_EQ(gameTree(g.dir.path()), Transaction::toTree(kRelease40));
    EXPECT_EQ(g.state().anchor, g.anchorOf(g.m40));
    ASSERT_TRUE(g.state().hold);
    EXPECT_EQ(*g.state().hold, g.anchorOf(g.m41));
    // The undone transaction is retired; the rollback is the new target.
    EXPECT_EQ(g.retired(), std::vector<std::string>{update41});

    // The held release offered again installs nothing new.
    const int downloads = static_cast<int>(g.http->requests.size());
    EXPECT_FALSE(g.offer(g.m41));
    EXPECT_EQ(gameTree(g.dir.path()), Transaction::toTree(kRelease40));
    EXPECT_EQ(*g.state().hold, g.anchorOf(g.m41));
    for (std::size_t i = static_cast<std::size_t>(downloads); i < g.http->requests.size(); ++i) {
        // Only the release head and the catalog: no file is downloaded.
        EXPECT_FALSE(g.http->requests[i].starts_with("https://cdn.example/r")) << g.http->requests[i];
    }

    // A later release is planned as usual and clears the hold.
    ASSERT_TRUE(g.offer(g.m42));
    g.activatePrepared();
    EXPECT_EQ(gameTree(g.dir.path()), Transaction::toTree(kV42));
    EXPECT_EQ(g.state(), (slotState{2, ".", g.anchorOf(g.m42), std::nullopt}));
    auto retired = g.retired();
    std::sort(retired.begin(), retired.end());
    std::vector<std::string> both = {update41, rollback};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(retired, both);

    ASSERT_FALSE(ReclaimRetired(g.in));
    EXPECT_TRUE(g.retired().empty());
    EXPECT_FALSE(Recover(g.in));
}

TEST(SlotLifecycle, RepairKeepsTheRollbackTargetUsable) {
    Life g;
    ASSERT_TRUE(g.offer(g.m41));
    g.activatePrepared();
    const std::string target = g.ref(store::kPreviousRef);

    // A damaged file is repaired by offering the same release again.
    g.dir.put("data/new.dat", "nuev0");
    ASSERT_TRUE(g.offer(g.m41));
    const std::string repair = g.in.slotPrepared->id;
    g.activatePrepared();
    EXPECT_EQ(g.dir.get("data/new.dat"), "nuevo");
    EXPECT_EQ(g.ref(store::kPreviousRef), target);
    EXPECT_EQ(g.ref(store::kWorkRef), repair);

    // The rollback still restores the release before the update.
    g.rollBack();
    EXPECT_EQ(gameTree(g.dir.path()), Transaction::toTree(kRelease40));
    EXPECT_FALSE(fs::exists(g.dir.path() / (".update/tx/" + repair)));
}

TEST(SlotLifecycle, RollbackOfARollbackReturnsToTheNewerRelease) {
    Life g;
    ASSERT_TRUE(g.offer(g.m41));
    g.activatePrepared();
    g.rollBack();
    g.rollBack();
    EXPECT_EQ(gameTree(g.dir.path()), Transaction::toTree(release41(false)));
    EXPECT_EQ(g.state().anchor, g.anchorOf(g.m41));
    // Nothing later than 41 was ever accepted, so 41 itself stays held.
    ASSERT_TRUE(g.state().hold);
    EXPECT_EQ(*g.state().hold, g.anchorOf(g.m41));
}

}  // namespace
}  // namespace orvelplan
