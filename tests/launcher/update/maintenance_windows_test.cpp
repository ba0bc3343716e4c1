// The maintenance commands as Vuro.exe calls them: the build's own engine
// settings. The test build carries no update key, so the engine refuses to
// open and no helper is started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/entry/build_settings.h"
#include "launcher/update/maintenance.h"
#include "launcher/update/updater.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

TEST(MaintenanceWindows, ABuildWithoutAnUpdateKeyCannotVerifyOrRollBack) {
    if (updatingBuild()) GTEST_SKIP() << "this build carries an update key";
    ::testsupport::TempDir dir("vuro-maint-win");
    dir.put("Vuro.exe", "lanzador");

    base::Error err = verifyInstalledFiles(dir.path());
    EXPECT_TRUE(err.is(errUpdaterUnconfigured)) << err.text();

    std::vector<std::string> helpers;
    err = rollbackInstalledFiles(dir.path(), [&](const base::Path&, std::string_view planID, std::string_view mode) {
        helpers.push_back(std::string(planID) + " " + std::string(mode));
        return base::Error();
    });
    EXPECT_TRUE(err.is(errUpdaterUnconfigured)) << err.text();
    EXPECT_TRUE(helpers.empty());
}

}  // namespace
}  // namespace launcher
