#include "orvelplan/store/install_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "base/shared_errors.h"
#include "orvelplan/store/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(InstallLock, OneHolderAtATime) {
    TempDir dir;
    auto first = installLock(dir.path());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->held());
    EXPECT_NE(first->number(), 0);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / ".update" / "install.lock")) << "store and lock file are made";

    // A second opening is refused at once, even inside the same process.
    auto second = installLock(dir.path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(base::errOtherLauncherOpen)) << second.error().text();

    first->release();
    EXPECT_FALSE(first->held());
    EXPECT_EQ(first->number(), 0);
    auto third = installLock(dir.path());
    ASSERT_TRUE(third) << "released locks can be taken again: " << third.error().text();
}

TEST(InstallLock, MovedLockStaysHeld) {
    TempDir dir;
    auto lock = installLock(dir.path());
    ASSERT_TRUE(lock) << lock.error().text();
    InstallLock moved = std::move(*lock);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(lock->held());
    EXPECT_FALSE(installLock(dir.path())) << "the moved-to handle still holds the lock";
    { InstallLock gone = std::move(moved); }
    EXPECT_TRUE(installLock(dir.path())) << "destroying the holder releases it";
}

TEST(InstallLock, SecondHardLinkRefused) {
    TempDir dir;
    fs::create_directories(dir.path() / ".update");
    testsupport::put(dir.path() / ".update" / "install.lock", "");
    std::error_code ec;
    fs::create_hard_link(dir.path() / ".update" / "install.lock", dir.path() / "otro.lock", ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    auto lock = installLock(dir.path());
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(errUnsafeLockFile)) << lock.error().text();
}

TEST(InstallLock, LinkedStoreRefusedBeforeOpening) {
    TempDir dir;
    fs::create_directories(dir.path() / "elsewhere");
    std::error_code ec;
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / ".update", ec);
    if (ec) GTEST_SKIP() << "no folder links here: " << ec.message();
    auto lock = installLock(dir.path());
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(errUnsafeUpdateDir)) << lock.error().text();
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "install.lock")) << "nothing was made through the link";
}

TEST(InstallLock, LinkedLockFileRefused) {
    TempDir dir;
    fs::create_directories(dir.path() / ".update");
    testsupport::put(dir.path() / "target", "");
    std::error_code ec;
    fs::create_symlink(dir.path() / "target", dir.path() / ".update" / "install.lock", ec);
    if (ec) GTEST_SKIP() << "no file links here: " << ec.message();
    auto lock = installLock(dir.path());
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(errUnsafeLockFile)) << lock.error().text();
}

}  // namespace
}  // namespace orvelplan
