// Runs natively and under Wine: rotation, append and file modes of the
// launcher's log files on both platforms.
#include "launcher/entry/launcher_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "base/format.h"
#include "base/log.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

class LogDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / base::format("vuro-log-%x", static_cast<std::uint64_t>(rd()) << 32 | rd());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        closeLog();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void writeFile(const fs::path& p, std::size_t size, char fill) {
        auto f = base::AppendFile::open(p, 0600);
        ASSERT_TRUE(f);
        ASSERT_FALSE(f->write(std::string(size, fill)));
    }
    std::string read(const fs::path& p) {
        auto r = base::readFileLimited(p, 4u << 20);
        return r ? *r : std::string("<missing>");
    }
    fs::path dir_;
};

TEST_F(LogDir, RotatesAtOneMebibyte) {
    fs::path log = dir_ / "launcher.log";
    writeFile(log, kLogRotateBytes - 1, 'a');
    rotateLauncherLog(log);
    EXPECT_TRUE(fs::exists(log));
    EXPECT_FALSE(fs::exists(dir_ / "launcher.log.1"));

    writeFile(log, 1, 'a');  // now exactly 1,048,576 bytes
    rotateLauncherLog(log);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(fs::file_size(dir_ / "launcher.log.1"), kLogRotateBytes);
}

TEST_F(LogDir, RotationReplacesSecondGeneration) {
    fs::path log = dir_ / "launcher.log";
    writeFile(log, kLogRotateBytes, 'n');
    writeFile(dir_ / "launcher.log.1", 10, '1');
    writeFile(dir_ / "launcher.log.2", 20, '2');
    rotateLauncherLog(log);
    EXPECT_EQ(read(dir_ / "launcher.log.2"), std::string(10, '1'));
    EXPECT_EQ(fs::file_size(dir_ / "launcher.log.1"), kLogRotateBytes);
    EXPECT_FALSE(fs::exists(log));
    int files = 0;
    for (auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
    EXPECT_EQ(files, 2);
}

TEST_F(LogDir, OpenMakesFolderAppendsAndStamps) {
    fs::path appData = dir_ / "Local" / "deep";
    ASSERT_EQ(openLauncherLog(base::pathText(appData)), LogOpen::opened);
    base::logf("build=%d", 15);
    closeLog();
    ASSERT_EQ(openLauncherLog(base::pathText(appData)), LogOpen::opened);
    base::logger().print("estado=listo");
    closeLog();

    fs::path file = appData / "Vuro" / "launcher.log";
    std::string text = read(file);
    std::regex want(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} build=15\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} estado=listo\n)");
    EXPECT_TRUE(std::regex_match(text, want)) << text;

    auto perms = fs::status(file).permissions();
    EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);  // never read-only
#ifndef _WIN32
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(appData / "Vuro").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

TEST_F(LogDir, OpenRotatesBeforeOpening) {
    fs::path folder = dir_ / "Vuro";
    fs::create_directories(folder);
    writeFile(folder / "launcher.log", kLogRotateBytes, 'x');
    ASSERT_EQ(openLauncherLog(base::pathText(dir_)), LogOpen::opened);
    base::logger().print("build=15");
    closeLog();
    EXPECT_EQ(fs::file_size(folder / "launcher.log.1"), kLogRotateBytes);
    EXPECT_LT(fs::file_size(folder / "launcher.log"), 100u);
}

TEST_F(LogDir, OpenFailures) {
    EXPECT_EQ(openLauncherLog(""), LogOpen::folderUnavailable);
    writeFile(dir_ / "archivo", 1, 'x');
    EXPECT_EQ(openLauncherLog(base::pathText(dir_ / "archivo")), LogOpen::folderUnavailable);
    fs::create_directories(dir_ / "Vuro" / "launcher.log");  // a folder where the file should be
    EXPECT_EQ(openLauncherLog(base::pathText(dir_)), LogOpen::fileUnavailable);
}

TEST_F(LogDir, LegacyLogMicroseconds) {
    ASSERT_FALSE(openLegacyLog(dir_));
    base::logger().print("INICIO UTC launcher minimo v1");
    closeLog();
    std::string text = read(dir_ / "launcher.log");
    std::regex want(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} INICIO UTC launcher minimo v1\n)");
    EXPECT_TRUE(std::regex_match(text, want)) << text;
    EXPECT_TRUE(openLegacyLog(dir_ / "no" / "existe"));
}

}  // namespace
}  // namespace launcher
