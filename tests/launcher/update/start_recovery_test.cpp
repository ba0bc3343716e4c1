// What the process entry does with an interrupted transaction before it
// reads orvel.ini: a launcher replacement is left to the helper, anything
// else is recovered under the lock; and the active sequence the window starts
// with.
#include <gtest/gtest.h>

#include <string>

#include "base/shared_errors.h"
#include "launcher/update/startup_update.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/store/install_lock.h"
#include "orvelplan/store/store_layout.h"
#include "tests/launcher/installed_folder_fixture.h"
#include "tests/orvelplan/transaction_fixture.h"

namespace launcher {
namespace {

using base::Error;
using installtest::Files;
using installtest::InstalledFolder;

const Files kRelease40 = {
    {"Vuro.exe", "lanzador 40"},
    {"VuroGame.exe", "cliente 40"},
    {"qxmods.dll", "mods 40"},
    {"data/a.dat", "uno"},
};

Files release41(bool newLauncher) {
    return {
        {"Vuro.exe", newLauncher ? "lanzador 41" : "lanzador 40"},
        {"VuroGame.exe", "cliente 41"},
        {"qxmods.dll", "mods 40"},
        {"data/a.dat", "dos"},
    };
}

enum class interrupted { nothing, update, launcherUpdate };

class StartRecovery : public ::testing::Test {
protected:
    // Release 40 active, then, as asked, an activation of 41 that stopped
    // after the new active state was written: an ordinary one cut by a crash,
    // or a launcher replacement whose new launcher never confirmed.
    void prepare(interrupted what) {
        folder_.installFirst(40, kRelease40);
        if (what != interrupted::nothing) {
            const bool self = what == interrupted::launcherUpdate;
            const orvelplan::Manifest m = folder_.publish(41, release41(self));
            folder_.http->answers[installtest::kCatalogURL] = {200, orvelplan::testing::signManifest(m)};
            auto out =
                orvelplan::PrepareSlotFromOrigin(folder_.in, base::Context::background(), installtest::kCatalogURL);
            ASSERT_FALSE(out.err) << out.err.text();
            const orvelplan::Anchor a = InstalledFolder::anchorOf(m);
            const Error stop = Error::make("corte");
            Error err;
            if (self) {
                err = orvelplan::Activate(folder_.in, ".", a.sequence, a.digest, true, [&] { return stop; });
            } else {
                folder_.in.Options.Fault = [&](std::string_view p) { return p == "slot-pointer" ? stop : Error(); };
                err = orvelplan::Activate(folder_.in, ".", a.sequence, a.digest, false);
                folder_.in.Options.Fault = nullptr;
            }
            ASSERT_TRUE(err.is(stop)) << err.text();
            ASSERT_TRUE(journal());
        }
        folder_.in.Close();
    }
    bool journal() const {
        return std::filesystem::exists(folder_.dir.path() / std::string(orvelplan::store::kJournal));
    }
    updateOps ops() {
        updateOps o;
        o.settings = InstalledFolder::settings();
        o.checkClosed = [this](const base::Path&) {
            ++closedChecks;
            return gameRunning;
        };
        o.installLock = [this](const base::Path& root) {
            ++locks;
            return orvelplan::installLock(root);
        };
        o.startHelper = [](const base::Path&, std::string_view, std::string_view) {
            ADD_FAILURE() << "the entry starts the helper, not the recovery";
            return Error();
        };
        return o;
    }
    const base::Path& root() const { return folder_.dir.path(); }

    InstalledFolder folder_;
    int closedChecks = 0;
    int locks = 0;
    Error gameRunning;
};

TEST_F(StartRecovery, NothingOpen) {
    prepare(interrupted::nothing);
    auto pending = recoverPendingUpdate(root(), ops());
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending->pendingSelf);
    EXPECT_FALSE(pending->err) << pending->err.text();
    EXPECT_EQ(locks, 0) << "no journal, no lock";
    EXPECT_EQ(activeReleaseSequence(root(), InstalledFolder::settings()), 40);
}

TEST_F(StartRecovery, InterruptedUpdateIsUndoneUnderTheLock) {
    prepare(interrupted::update);
    EXPECT_EQ(activeReleaseSequence(root(), InstalledFolder::settings()), 41) << "stopped after the new state";
    auto pending = recoverPendingUpdate(root(), ops());
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending->pendingSelf);
    EXPECT_FALSE(pending->err) << pending->err.text();
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(closedChecks, 1);
    EXPECT_FALSE(journal());
    EXPECT_EQ(activeReleaseSequence(root(), InstalledFolder::settings()), 40);
    EXPECT_EQ(orvelplan::testing::gameTree(root()), orvelplan::testing::Tree(kRelease40.begin(), kRelease40.end()));
}

TEST_F(StartRecovery, InterruptedUpdateWaitsForTheLockAndTheGame) {
    prepare(interrupted::update);
    {
        auto held = orvelplan::installLock(root());
        ASSERT_TRUE(held) << held.error().text();
        auto pending = recoverPendingUpdate(root(), ops());
        ASSERT_TRUE(pending);
        EXPECT_TRUE(pending->err.is(base::errOtherLauncherOpen)) << pending->err.text();
        EXPECT_EQ(closedChecks, 0);
    }
    gameRunning = base::errCloseGameBeforeUpdate;
    auto pending = recoverPendingUpdate(root(), ops());
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->err.is(base::errCloseGameBeforeUpdate)) << pending->err.text();
    EXPECT_TRUE(journal()) << "nothing recovered while the game runs";
}

TEST_F(StartRecovery, LauncherReplacementIsLeftToTheHelper) {
    prepare(interrupted::launcherUpdate);
    auto pending = recoverPendingUpdate(root(), ops());
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->pendingSelf);
    EXPECT_FALSE(pending->err) << pending->err.text();
    EXPECT_EQ(locks, 0);
    EXPECT_EQ(closedChecks, 0);
    EXPECT_TRUE(journal()) << "the helper recovers it";
}

TEST_F(StartRecovery, BuildWithoutUpdatesHasNothingToRecover) {
    prepare(interrupted::update);
    updateOps o = ops();
    o.settings.publicKeyHex.clear();
    EXPECT_FALSE(recoverPendingUpdate(root(), o));
    EXPECT_FALSE(activeReleaseSequence(root(), o.settings));
    EXPECT_EQ(locks, 0);
    EXPECT_TRUE(journal());
}

}  // namespace
}  // namespace launcher
