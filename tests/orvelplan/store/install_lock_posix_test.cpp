// The lock between real processes: a forked child is refused while the
// parent holds it, and takes it once the parent lets go.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/shared_errors.h"
#include "orvelplan/store/install_lock.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

// Exit status of a child that tries the lock: 0 taken, 1 refused as held, 2 other failure.
int tryInChild(const base::Path& folder) {
    pid_t pid = ::fork();
    if (pid == 0) {
        auto lock = installLock(folder);
        ::_exit(lock ? 0 : (lock.error().is(base::errOtherLauncherOpen) ? 1 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallLockProcesses, ChildRefusedWhileParentHolds) {
    testsupport::TempDir dir;
    auto lock = installLock(dir.path());
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(tryInChild(dir.path()), 1);
    lock->release();
    EXPECT_EQ(tryInChild(dir.path()), 0);
}

}  // namespace
}  // namespace orvelplan
