// The Win32 side of the game folder checks under Wine: FindFirstFileExW and
// GetFileAttributesW behind the prerequisite probes, MoveFileW that never
// replaces, and the probes against the system's own folders.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "launcher/game/game_config.h"
#include "tests/launcher/log_capture.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

using logtest::MemorySink;

TEST(GameConfigWindows, MoveNoReplace) {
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
    EXPECT_EQ(err.nativeCode(), ERROR_ALREADY_EXISTS) << err.text();
    EXPECT_EQ(dir.get("b"), "first");
    EXPECT_EQ(dir.get("c"), "second");

    // Names that would leave the folder are refused before the system is asked.
    for (auto [from, to] : {std::pair{"c", "../x"}, std::pair{"c", "sub/x"}, std::pair{"c", "..\\x"}}) {
        SCOPED_TRACE(base::format("%s -> %s", from, to));
        EXPECT_TRUE(moveNoReplace(*root, from, to));
    }
    EXPECT_EQ(dir.get("c"), "second");
}

TEST(GameConfigWindows, HostWriteUISettings) {
    testsupport::TempDir dir("vuro-uisettings-host");
    ASSERT_FALSE(writeUISettings(dir.path()));
    EXPECT_EQ(dir.get("UISetting.dat"),
              std::string(reinterpret_cast<const char*>(kDefaultUISettings.data()), kDefaultUISettings.size()));
    // Writable by the game, which saves its own settings there.
    DWORD attrs = GetFileAttributesW((dir.path() / "UISetting.dat").wstring().c_str());
    ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(attrs & FILE_ATTRIBUTE_READONLY);

    dir.put("UISetting.dat", "changed by the game");
    seedUISettings(dir.path());
    EXPECT_EQ(dir.get("UISetting.dat"), "changed by the game");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(GameConfigWindows, EnsureINIReplacesThroughTheTemporaryFile) {
    testsupport::TempDir dir("vuro-ini");
    dir.put("quorin/config.ini", "[URL]\r\nURL1=x\r\nurl2=y\r\n");
    ASSERT_FALSE(ensureINI(dir.path() / "quorin" / "config.ini", "10.0.0.9"));
    EXPECT_EQ(dir.get("quorin/config.ini"),
              "[URL]\r\nURL1=http://10.0.0.9/lls/pryx/real/\r\nurl2=http://10.0.0.9/game09/lls/pryx/real/\r\n");
    EXPECT_EQ(dir.get("quorin/config.ini.orig"), "[URL]\r\nURL1=x\r\nurl2=y\r\n");
    EXPECT_FALSE(fs::exists(dir.path() / "quorin" / "config.ini.launcher-tmp"));
    DWORD attrs = GetFileAttributesW((dir.path() / "quorin" / "config.ini").wstring().c_str());
    ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(attrs & FILE_ATTRIBUTE_READONLY);
}

class HostSystemRoot : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = base::getEnv("SystemRoot");
        sink_ = std::make_shared<MemorySink>();
        base::logger().setSink(sink_);
    }
    void TearDown() override {
        base::logger().setSink(nullptr);
        base::setEnv("SystemRoot", saved_);
    }
    std::string saved_;
    std::shared_ptr<MemorySink> sink_;
};

TEST_F(HostSystemRoot, SubfoldersAndFiles) {
    testsupport::TempDir dir("vuro-sysroot");
    const systemFiles& sys = hostSystemFiles();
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
}

TEST_F(HostSystemRoot, ProbesAMadeUpSystemRoot) {
    testsupport::TempDir dir("vuro-sysroot");
    const std::string sxs = "WinSxS/x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_d09154e044272b9a/";
    dir.put(sxs + "msvcr80.dll", "r");
    dir.put(sxs + "msvcp80.dll", "p");
    for (int n : {24, 31, 43, 44}) dir.put(base::format("SysWOW64/d3dx9_%d.dll", n), "d");
    base::setEnv("SystemRoot", base::pathText(dir.path()));
    EXPECT_EQ(hostSystemFiles().systemRoot(), base::pathText(dir.path()));
    EXPECT_TRUE(prerequisites().empty());
    ASSERT_EQ(sink_->lines.size(), 2u);
    EXPECT_NE(sink_->lines[0].find("prerrequisito VC80 x86 par DLL presente=true "), std::string::npos)
        << sink_->lines[0];
    EXPECT_NE(sink_->lines[1].find("presentes=3/20 "), std::string::npos) << sink_->lines[1];

    base::setEnv("SystemRoot", "");
    EXPECT_EQ(prerequisites(), std::vector<std::string>{"SystemRoot ausente; Windows x64 requerido"});
}

TEST_F(HostSystemRoot, ProbesTheRealSystem) {
    ASSERT_FALSE(saved_.empty()) << "SystemRoot is set on every Windows system";
    EXPECT_TRUE(prerequisites().empty());
    ASSERT_EQ(sink_->lines.size(), 2u);
    // What this system has is not ours to decide; show it.
    for (const std::string& l : sink_->lines) std::printf("%s", l.c_str());
    EXPECT_NE(sink_->lines[0].find("prerrequisito VC80 x86 par DLL presente="), std::string::npos);
    EXPECT_NE(sink_->lines[1].find("prerrequisito DirectX June 2010 d3dx9_24..43 en SysWOW64 presentes="),
              std::string::npos);
}

}  // namespace
}  // namespace launcher
