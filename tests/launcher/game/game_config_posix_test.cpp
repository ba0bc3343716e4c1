// The Linux platform operations of the game folder checks: the move that
// never replaces, the host's system folder probes and the file modes.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/fs.h"
#include "base/shared_errors.h"
#include "launcher/game/game_config.h"
#include "tests/support/file_size_limit_posix.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(GameConfigPosix, MoveNoReplace) {
    testsupport::TempDir dir("vuro-move");
    auto root = orvelplan::RootedDir::open(dir.path());
    ASSERT_TRUE(root) << root.error().text();

    dir.put("a", "first");
    ASSERT_FALSE(moveNoReplace(*root, "a", "b"));
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
    EXPECT_EQ(dir.get("b"), "first");

    dir.put("c", "second");
    base::Error err = moveNoReplace(*root, "c", "b");
    EXPECT_TRUE(err.is(base::errExists)) << err.text();
    EXPECT_EQ(dir.get("b"), "first");
    EXPECT_EQ(dir.get("c"), "second");

    for (auto [from, to] : {std::pair{"c", "../x"}, std::pair{"c", "sub/x"}, std::pair{"../c", "x"}}) {
        SCOPED_TRACE(base::format("%s -> %s", from, to));
        EXPECT_TRUE(moveNoReplace(*root, from, to));
    }
    EXPECT_EQ(dir.get("c"), "second");
}

TEST(GameConfigPosix, HostWriteUISettings) {
    testsupport::TempDir dir("vuro-uisettings-host");
    ASSERT_FALSE(writeUISettings(dir.path()));
    const std::string got = dir.get("UISetting.dat");
    EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(kDefaultUISettings.data()), kDefaultUISettings.size()));
    EXPECT_EQ(modeOf(dir.path() / "UISetting.dat"), 0600u);

    dir.put("UISetting.dat", "changed by the game");
    seedUISettings(dir.path());
    EXPECT_EQ(dir.get("UISetting.dat"), "changed by the game");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(GameConfigPosix, EnsureINIFileModes) {
    testsupport::TempDir dir("vuro-ini-modes");
    dir.put("config.ini", "[url]\nurl1=a\nurl2=b\n");
    ASSERT_FALSE(ensureINI(dir.path() / "config.ini", "10.0.0.9"));
    EXPECT_EQ(modeOf(dir.path() / "config.ini.orig"), 0600u);
    EXPECT_EQ(modeOf(dir.path() / "config.ini"), 0600u);
}

using testsupport::FileSizeLimit;

TEST(GameConfigPosix, FailedWritesLeaveNoPartialFiles) {
    const std::string original = "[url]\nurl1=a\nurl2=b\n";  // 22 bytes; patched it is longer
    struct Case {
        const char* what;
        rlim_t limit;
        bool origKept;  // the copy was complete before the failure
    };
    const Case cases[] = {
        {"copy of the original cannot be written", 10, false},
        {"new content cannot be written", 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir("vuro-ini-full");
        dir.put("config.ini", original);
        base::Error err;
        bool limited = false;
        {
            FileSizeLimit limit(c.limit);
            limited = limit.ok();
            err = ensureINI(dir.path() / "config.ini", "10.0.0.9");
        }
        ASSERT_TRUE(limited);
        EXPECT_TRUE(err) << "the write was expected to fail";
        EXPECT_EQ(dir.get("config.ini"), original);
        EXPECT_FALSE(fs::exists(dir.path() / "config.ini.launcher-tmp"));
        // A short copy must never stand in for the original: a later run
        // would keep it for good.
        EXPECT_EQ(fs::exists(dir.path() / "config.ini.orig"), c.origKept);
        if (c.origKept) {
            EXPECT_EQ(dir.get("config.ini.orig"), original);
        }

        ASSERT_FALSE(ensureINI(dir.path() / "config.ini", "10.0.0.9"));
        EXPECT_EQ(dir.get("config.ini.orig"), original);
    }

    testsupport::TempDir dir("vuro-uisettings-full");
    base::Error err;
    {
        FileSizeLimit limit(10);
        err = writeUISettings(dir.path());
    }
    EXPECT_TRUE(err) << "the write was expected to fail";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

// The host probes against a made-up SystemRoot.
class HostSystemRoot : public ::testing::Test {
protected:
    void SetUp() override { saved_ = base::getEnv("SystemRoot"); }
    void TearDown() override { base::setEnv("SystemRoot", saved_); }
    std::string saved_;
};

TEST_F(HostSystemRoot, SubfoldersAndFiles) {
    testsupport::TempDir dir("vuro-sysroot");
    base::setEnv("SystemRoot", base::pathText(dir.path()));
    const systemFiles& sys = hostSystemFiles();
    EXPECT_EQ(sys.systemRoot(), base::pathText(dir.path()));

    fs::create_directories(dir.path() / "WinSxS" / "x86_microsoft.vc80.crt_a_8.0.50727.6195_none_1");
    fs::create_directories(dir.path() / "WinSxS" / "X86_MICROSOFT.VC80.CRT_b_8.0.50727.4053_none_2");
    fs::create_directories(dir.path() / "WinSxS" / "amd64_microsoft.vc80.crt_c_8.0.50727.6195_none_3");
    dir.put("WinSxS/x86_microsoft.vc80.crt_file", "not a folder");
    auto names = sys.subfolders(dir.path() / "WinSxS", "x86_microsoft.vc80.crt_");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"X86_MICROSOFT.VC80.CRT_b_8.0.50727.4053_none_2",
                                               "x86_microsoft.vc80.crt_a_8.0.50727.6195_none_1"}));
    EXPECT_TRUE(sys.subfolders(dir.path() / "absent", "x").empty());

    EXPECT_TRUE(sys.fileExists(dir.path() / "WinSxS" / "x86_microsoft.vc80.crt_file"));
    EXPECT_FALSE(sys.fileExists(dir.path() / "WinSxS"));
    EXPECT_FALSE(sys.fileExists(dir.path() / "absent.dll"));

    base::setEnv("SystemRoot", "");
    EXPECT_EQ(prerequisites(), std::vector<std::string>{"SystemRoot ausente; Windows x64 requerido"});
}

}  // namespace
}  // namespace launcher
