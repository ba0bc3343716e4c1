// The process table on Windows, with VuroGame.exe played by a small stand-in
// (fake_game_windows.cpp) copied into game folders of the test's own. Each
// following test lasts at least the 10-second quiet period.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "base/wide_windows.h"
#include "launcher/game/game_process.h"
#include "launcher/game/process_table.h"
#include "tests/launcher/fake_game_fixture.h"
#include "tests/launcher/log_capture.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

using captureSink = logtest::MemorySink;
using launcher::gametest::fakeGame;

// A held stand-in started directly (not elevated), released by the stop file.
class heldGame {
public:
    explicit heldGame(const fs::path& exe) : stop_(exe.parent_path() / "stop") {
        std::wstring cmd = L"\"" + exe.wstring() + L"\"";
        std::wstring dir = exe.parent_path().wstring();
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi)) {
            CloseHandle(pi.hThread);
            process_ = pi.hProcess;
            pid = pi.dwProcessId;
        }
    }
    ~heldGame() {
        testsupport::put(stop_, "");
        if (process_) {
            WaitForSingleObject(process_, 30000);
            CloseHandle(process_);
        }
        std::error_code ec;
        fs::remove(stop_, ec);
    }
    heldGame(const heldGame&) = delete;
    heldGame& operator=(const heldGame&) = delete;
    bool started() const { return process_ != nullptr; }
    DWORD pid = 0;

private:
    fs::path stop_;
    HANDLE process_ = nullptr;
};

class GameProcessWindows : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = fakeGame();
        ASSERT_TRUE(fs::exists(src_)) << "VURO_FAKE_GAME=" << base::pathText(src_);
        game_ = tmp_.path() / "juego";
        sibling_ = tmp_.path() / "juego2";
        for (const fs::path& d : {game_, sibling_}) {
            fs::create_directories(d);
            fs::copy_file(src_, d / "VuroGame.exe");
        }
        auto s = session(GetCurrentProcessId());
        ASSERT_TRUE(s) << s.error().text();
        session_ = *s;
        sink_ = std::make_shared<captureSink>();
        base::logger().setSink(sink_);
    }
    void TearDown() override { base::logger().setSink(nullptr); }

    std::vector<std::string> records(const fs::path& folder) {
        std::vector<std::string> out;
        std::string all = testsupport::slurp(folder / "fake_record.txt");
        for (std::size_t at = 0, end; at < all.size(); at = end + 1) {
            end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(at, end - at));
        }
        return out;
    }

    base::Error launchAndFollow() {
        fs::path exe = game_ / "VuroGame.exe";
        auto h = launch(exe, game_, "5273 0 orvel:127.0.0.1");
        if (!h) return h.error();
        return waitGameContext(base::Context::background(), systemProcessTable(), std::move(*h), exe, session_);
    }

    testsupport::TempDir tmp_{"vuro-proc"};
    fs::path src_, game_, sibling_;
    std::uint32_t session_ = 0;
    std::shared_ptr<captureSink> sink_;
};

TEST_F(GameProcessWindows, LaunchPassesArgumentsAndFolderAndZeroExitSucceeds) {
    testsupport::put(game_ / "fake_plan.txt", "wait_ms=500\nexit=0\n");
    base::Error err = launchAndFollow();
    EXPECT_FALSE(err) << err.text();
    auto lines = records(game_);
    ASSERT_EQ(lines.size(), 1u);
    std::string want = "dir=" + base::pathText(game_) + " args=5273 0 orvel:127.0.0.1";
    EXPECT_TRUE(lines[0].ends_with(want)) << lines[0] << "\nwant suffix: " << want;
    EXPECT_TRUE(fs::exists(game_ / "UISetting.dat")) << "launch seeds the window-mode settings";
    EXPECT_NE(sink_->text().find("salida PID="), std::string::npos) << sink_->text();
    EXPECT_NE(sink_->text().find("codigo_final=0 (proceso mas nuevo)"), std::string::npos) << sink_->text();
}

TEST_F(GameProcessWindows, FailedShellLaunchNamesTheElevationCode) {
    auto h = launch(game_ / "NoExiste.exe", game_, "5273 0 orvel:127.0.0.1");
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().text().starts_with("ShellExecuteExW runas: ")) << h.error().text();
    EXPECT_TRUE(h.error().text().ends_with(" (1223 = UAC cancelado)")) << h.error().text();
    EXPECT_NE(h.error().nativeCode(), 0);
    EXPECT_FALSE(h.error().is(base::errElevationDeclined)) << "a missing program is no declined prompt";
}

// The game's command line carries the grant: its wide form is converted
// straight into one buffer that is zeroed in place, whatever the input.
TEST(SecretWide, ConvertsLikeTheLossyFormAndZeroesInPlace) {
    const std::string cases[] = {"", "5273 0 orvel:127.0.0.1", "grant \xC3\xB1 \xF0\x9F\x98\x80", "bad \xFF\xC0 bytes"};
    for (const std::string& text : cases) {
        base::SecretWide w(text);
        EXPECT_EQ(std::wstring(w.view()), base::wideLossy(text)) << text;
        EXPECT_EQ(w.c_str()[w.view().size()], L'\0') << text;
        const wchar_t* buffer = w.c_str();
        const std::size_t units = text.size() + 1;
        w.wipe();
        EXPECT_TRUE(w.view().empty());
        for (std::size_t i = 0; i < units; ++i) EXPECT_EQ(buffer[i], L'\0') << text << " unit " << i;
    }
}

// Wine shows no permission prompt, so the shell's answer to a declined one
// is fed in directly.
TEST(LaunchFailure, OnlyTheDeclinedPromptIsMarked) {
    struct Case {
        std::uint32_t code;
        bool declined;
    };
    for (const Case& c : {Case{1223, true}, Case{2, false}, Case{5, false}, Case{1155, false}}) {
        base::Error err = launchFailure(c.code);
        EXPECT_EQ(err.is(base::errElevationDeclined), c.declined) << c.code;
        EXPECT_EQ(err.nativeCode(), static_cast<long>(c.code));
        EXPECT_TRUE(err.text().starts_with(base::format("ShellExecuteExW runas: codigo %d", c.code))) << err.text();
        EXPECT_TRUE(err.text().ends_with(" (1223 = UAC cancelado)")) << err.text();
    }
}

TEST_F(GameProcessWindows, RelaunchedClientIsFollowedAndItsCodeDecides) {
    testsupport::put(game_ / "fake_plan.txt", "relaunch=1\nexit=0\nchild_ms=3000\nchild_exit=3\n");
    base::Error err = launchAndFollow();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errGameExitCode)) << err.text();
    EXPECT_NE(err.text().find("codigo 3 del proceso mas nuevo"), std::string::npos) << err.text();
    auto lines = records(game_);
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_TRUE(lines[1].starts_with("pid=")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" args=--child")) << lines[1];
    std::string childPid = lines[1].substr(4, lines[1].find(' ') - 4);
    EXPECT_NE(sink_->text().find("cliente observado PID=" + childPid + " "), std::string::npos) << sink_->text();
    EXPECT_NE(sink_->text().find("salida PID=" + childPid + " codigo=3"), std::string::npos) << sink_->text();
}

TEST_F(GameProcessWindows, ScanFindsOnlyClientsOfTheSameFolderAndSession) {
    testsupport::put(sibling_ / "fake_plan.txt", "hold=1\n");
    testsupport::put(game_ / "fake_plan.txt", "hold=1\n");
    heldGame other(sibling_ / "VuroGame.exe");
    ASSERT_TRUE(other.started());
    {
        auto found = scan(game_ / "VuroGame.exe", session_);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_TRUE(found->empty());
        auto elsewhere = scan(game_ / "VuroGame.exe", session_ + 1);
        ASSERT_TRUE(elsewhere) << elsewhere.error().text();
        EXPECT_TRUE(elsewhere->empty());
    }
    heldGame mine(game_ / "VuroGame.exe");
    ASSERT_TRUE(mine.started());
    // Spelled with other letter case and a detour: the same file.
    fs::path spelled = base::pathFromText(base::pathText(tmp_.path()) + "\\JUEGO2\\..\\Juego\\vurogame.EXE");
    auto found = scan(spelled, session_);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->begin()->first, mine.pid);
    EXPECT_GT(found->begin()->second.born, 0u);
    auto born = creation(*found->begin()->second.handle);
    ASSERT_TRUE(born) << born.error().text();
    EXPECT_EQ(*born, found->begin()->second.born);
}

TEST_F(GameProcessWindows, CheckClosedBlocksOnlyForClientsInsideTheFolder) {
    EXPECT_FALSE(checkClosed(game_));
    testsupport::put(sibling_ / "fake_plan.txt", "hold=1\n");
    testsupport::put(game_ / "fake_plan.txt", "hold=1\n");
    {
        heldGame other(sibling_ / "VuroGame.exe");
        ASSERT_TRUE(other.started());
        base::Error err = checkClosed(game_);
        EXPECT_FALSE(err) << err.text();
        EXPECT_TRUE(checkClosed(sibling_).is(base::errCloseGameBeforeUpdate));
        heldGame mine(game_ / "VuroGame.exe");
        ASSERT_TRUE(mine.started());
        err = checkClosed(game_);
        EXPECT_TRUE(err.is(base::errCloseGameBeforeUpdate)) << err.text();
        // Upper-case spelling of the folder still finds it.
        std::string upper = base::pathText(game_);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(checkClosed(base::pathFromText(upper)).is(base::errCloseGameBeforeUpdate));
    }
    base::Error err = checkClosed(game_);
    EXPECT_FALSE(err) << err.text();
}

}  // namespace
}  // namespace launcher
