// The real game run in fixture mode, with VuroGame.exe played by the
// stand-in (fake_game_windows.cpp) in a game folder of the test's own. Wine
// has neither the VC80 runtime nor DirectX, so the prerequisite probe is
// replaced by an empty list; the process's own arguments are replaced too,
// since the test program's flags are not a launcher command line. Everything
// else (hashing, config.ini check, session, scan, COM, the elevated shell
// launch and following) is the real thing. Each run lasts at least the
// 10-second quiet period.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "launcher/game/game_config.h"
#include "launcher/game/game_run.h"
#include "orvelplan/catalog/crypto.h"
#include "tests/launcher/fake_game_fixture.h"
#include "tests/launcher/log_capture.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

using captureSink = logtest::MemorySink;
using launcher::gametest::fakeGame;

std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

class GameRunWindows : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path src = fakeGame();
        ASSERT_TRUE(fs::exists(src)) << "VURO_FAKE_GAME=" << base::pathText(src);
        game_ = tmp_.path() / "juego";
        fs::create_directories(game_ / "quorin");
        fs::copy_file(src, game_ / "VuroGame.exe");
        testsupport::put(game_ / "qxmods.dll", "biblioteca de mods");
        testsupport::put(game_ / "orvel.ini", "[orvel]\nmode=fixture\nsesskey=5273\nmac=0\nserver_ip=127.0.0.1\n");
        testsupport::put(game_ / "quorin" / "update.u", "u");
        testsupport::put(game_ / "kzv.dll", "k");
        testsupport::put(game_ / "d3dx9_31.dll", "d");
        auto ini = patchINI("[url]\r\nurl1=http://10.0.0.9/a/\r\nurl2=http://10.0.0.9/b/\r\n", "127.0.0.1");
        ASSERT_TRUE(ini) << ini.error().text();
        signedINI_ = *ini;
        testsupport::put(game_ / "quorin" / "config.ini", signedINI_);
        hashes_.game = upper(orvelplan::sha256Hex(testsupport::slurp(game_ / "VuroGame.exe")));
        hashes_.mods = upper(orvelplan::sha256Hex(std::string_view("biblioteca de mods")));

        ops_ = systemGameRunOps();
        ops_.prerequisites = [] { return std::vector<std::string>{}; };
        ops_.arguments = [] { return std::vector<std::string>{"Vuro.exe"}; };
        sink_ = std::make_shared<captureSink>();
        base::logger().setSink(sink_);
    }
    void TearDown() override { base::logger().setSink(nullptr); }

    std::string record() { return testsupport::slurp(game_ / "fake_record.txt"); }

    base::Error runSigned() {
        return runWithManagedEvents(base::Context::background(), game_, nullptr, hashes_, nullptr, ops_);
    }

    testsupport::TempDir tmp_{"vuro-run"};
    fs::path game_;
    std::string signedINI_;
    gameBinaryHashes hashes_;
    gameRunOps ops_;
    std::shared_ptr<captureSink> sink_;
};

TEST_F(GameRunWindows, FixtureRunStartsTheClientWithItsArgumentsAndFollowsItToACleanEnd) {
    testsupport::put(game_ / "fake_plan.txt", "wait_ms=300\nexit=0\n");
    base::Error err = runSigned();
    EXPECT_FALSE(err) << err.text() << "\n" << sink_->text();
    const std::string lines = record();
    const std::string want = "dir=" + base::pathText(game_) + " args=5273 0 orvel:127.0.0.1\n";
    EXPECT_TRUE(lines.ends_with(want)) << lines << "\nwant suffix: " << want;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(sink_->text().find("identidad fixture, sin autenticacion real"), std::string::npos) << sink_->text();
    EXPECT_NE(sink_->text().find("comando=VuroGame.exe 5273 0 orvel:127.0.0.1 cwd=<paquete> verbo=runas"),
              std::string::npos)
        << sink_->text();
    EXPECT_NE(sink_->text().find("codigo_final=0"), std::string::npos) << sink_->text();
    EXPECT_EQ(testsupport::slurp(game_ / "quorin" / "config.ini"), signedINI_) << "signed file never rewritten";
}

TEST_F(GameRunWindows, ClientExitCodeThreeIsTheGameExitError) {
    testsupport::put(game_ / "fake_plan.txt", "wait_ms=300\nexit=3\n");
    base::Error err = runSigned();
    EXPECT_TRUE(err.is(base::errGameExitCode)) << err.text() << "\n" << sink_->text();
    EXPECT_TRUE(record().ends_with(" args=5273 0 orvel:127.0.0.1\n")) << record();
}

TEST_F(GameRunWindows, ClientOfThisFolderAlreadyRunningIsRefusedBeforeConfigIsTouched) {
    // An unsigned folder: without the refusal ensureINI would rewrite it.
    const std::string unsignedINI = "[url]\r\nurl1=http://10.0.0.9/a/\r\nurl2=http://10.0.0.9/b/\r\n";
    testsupport::put(game_ / "quorin" / "config.ini", unsignedINI);
    ops_.updatePublicKeyHex.clear();
    ops_.builtInHashes = hashes_;
    testsupport::put(game_ / "fake_plan.txt", "hold=1\n");
    const fs::path stop = game_ / "stop";
    std::wstring cmd = L"\"" + (game_ / "VuroGame.exe").wstring() + L"\"";
    std::wstring dir = game_.wstring();
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi));
    CloseHandle(pi.hThread);
    // The held client ends when the stop file appears, whatever the checks say.
    struct release {
        fs::path stop;
        HANDLE process;
        ~release() {
            testsupport::put(stop, "");
            WaitForSingleObject(process, 30000);
            CloseHandle(process);
        }
    } held{stop, pi.hProcess};
    // Wait until the stand-in has recorded itself, so it surely runs.
    for (int i = 0; i < 200 && !fs::exists(game_ / "fake_record.txt"); ++i) Sleep(25);

    base::Error err = run(game_, ops_);
    EXPECT_TRUE(err.is(errClientAlreadyRunning)) << err.text();
    EXPECT_EQ(testsupport::slurp(game_ / "quorin" / "config.ini"), unsignedINI);
    EXPECT_FALSE(fs::exists(game_ / "quorin" / "config.ini.orig"));
    const std::string rec = record();
    EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 1) << "no second client was started: " << rec;
}

TEST_F(GameRunWindows, WrongClientDigestStartsNothing) {
    hashes_.game = std::string(64, 'A');
    base::Error err = runSigned();
    EXPECT_TRUE(err.is(base::errGameFile)) << err.text();
    EXPECT_FALSE(fs::exists(game_ / "fake_record.txt"));
}

}  // namespace
}  // namespace launcher
