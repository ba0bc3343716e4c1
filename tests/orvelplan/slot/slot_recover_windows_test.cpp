// Windows only, run under Wine: recovery of a launcher swap while another
// handle holds the new launcher's file, as a scanner or a launcher that never
// got to run does. A file that is open can be renamed (when its holder shares
// deletion) but not replaced, so recovery moves it aside before it puts the
// old launcher back.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvelplan/slot/slot_recover.h"
#include "orvelplan/slot/slot_retention.h"
#include "orvelplan/store/store_layout.h"
#include "tests/orvelplan/activation_fixture.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing::activation;
using base::Error;
namespace fs = std::filesystem;

TEST(SlotRecoverWindows, LauncherHeldWithDeleteSharingIsMovedAsideAndTheOldOneComesBack) {
    Tx g(true);
    g.crashAt("slot-ack");
    ASSERT_EQ(g.dir.get("Vuro.exe"), kNewLauncher);
    const fs::path live = g.dir.path() / "Vuro.exe";
    HANDLE held = CreateFileW(live.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    Error err = Recover(g.in);
    ASSERT_FALSE(err) << err.text();
    g.expectUndone("held");
    EXPECT_EQ(g.points,
              (std::vector<std::string>{"slot-undo-backup:data/old.dat", "slot-undo-stage:data/maps/deep/n.dat",
                                        "slot-undo-stage:data/new.dat", "slot-undo-stage:quorin/config.ini",
                                        "slot-undo-backup:quorin/config.ini", "slot-undo-aside", "slot-undo-bootstrap",
                                        "slot-undo-pointer"}));
    CloseHandle(held);
    // Whatever the holder kept of it goes with the reclaim.
    ASSERT_FALSE(reclaimHandoverFiles(g.in, 0));
    EXPECT_TRUE(g.storeNames("aside-").empty());
}

TEST(SlotRecoverWindows, LauncherHeldWithoutDeleteSharingStopsRecoveryUntilItIsFree) {
    Tx g(true);
    g.crashAt("slot-ack");
    const std::string journal = g.dir.get(".update/journal.json");
    const fs::path live = g.dir.path() / "Vuro.exe";
    HANDLE held =
        CreateFileW(live.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The sharing retries end on the real clock.
    g.in.Context = base::Context::background();

    Error err = Recover(g.in);
    EXPECT_TRUE(err.is(base::errSharing)) << err.text();
    EXPECT_TRUE(err.text().starts_with("recuperacion Vuro.exe: ")) << err.text();
    EXPECT_EQ(g.dir.get(".update/journal.json"), journal);
    EXPECT_EQ(g.dir.get("Vuro.exe"), kNewLauncher);
    EXPECT_EQ(g.dir.get(g.plan.backup("Vuro.exe")), kOldLauncher);

    CloseHandle(held);
    err = Recover(g.in);
    ASSERT_FALSE(err) << err.text();
    g.expectUndone("freed");
    EXPECT_TRUE(g.storeNames("aside-").empty());
}

}  // namespace
}  // namespace orvelplan
