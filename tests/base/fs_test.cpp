// Runs natively and, cross-compiled, under Wine against the Windows layer.
#include "base/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/format.h"

namespace base {
namespace {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / format("vuro-test-%x", static_cast<std::uint64_t>(rd()) << 32 | rd());
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const Path& path() const { return path_; }

private:
    Path path_;
};

TEST(Fs, AppendFileAppendsAcrossOpens) {
    TempDir dir;
    Path f = dir.path() / "a.log";
    for (const char* piece : {"uno\n", "dos\n"}) {
        auto file = AppendFile::open(f, 0600);
        ASSERT_TRUE(file) << file.error().text();
        ASSERT_FALSE(file->write(piece));
        ASSERT_FALSE(file->sync());
    }
    auto content = readFileLimited(f, 100);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "uno\ndos\n");
    EXPECT_EQ(*fileSize(f), 8u);
}

TEST(Fs, MovedFromFileOwnsNothing) {
    TempDir dir;
    auto file = AppendFile::open(dir.path() / "m.log", 0600);
    ASSERT_TRUE(file);
    AppendFile moved = std::move(*file);
    EXPECT_FALSE(file->isOpen());
    EXPECT_TRUE(moved.isOpen());
    EXPECT_TRUE(file->write("x"));  // error: nothing to write to
    EXPECT_FALSE(moved.write("x"));
}

TEST(Fs, MissingFilesAreNotFound) {
    TempDir dir;
    auto size = fileSize(dir.path() / "nada");
    ASSERT_FALSE(size);
    EXPECT_TRUE(size.error().is(errNotFound)) << size.error().text();
    auto content = readFileLimited(dir.path() / "nada", 10);
    ASSERT_FALSE(content);
    EXPECT_TRUE(content.error().is(errNotFound));
    EXPECT_NE(content.error().nativeCode(), 0);
}

TEST(Fs, ReadLimit) {
    TempDir dir;
    Path f = dir.path() / "big";
    {
        auto file = AppendFile::open(f, 0600);
        ASSERT_TRUE(file);
        ASSERT_FALSE(file->write(std::string(11, 'x')));
    }
    EXPECT_TRUE(readFileLimited(f, 11));
    auto over = readFileLimited(f, 10);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(errInvalid));
}

TEST(Fs, CreateDirectoriesNestedAndIdempotent) {
    TempDir dir;
    Path deep = dir.path() / "a" / "b" / "c";
    ASSERT_FALSE(createDirectories(deep, 0700));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_FALSE(createDirectories(deep, 0700));
#ifndef _WIN32
    auto perms = std::filesystem::status(deep).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
#endif
    // a file in the way is an error, not success
    Path blocker = dir.path() / "f";
    { auto file = AppendFile::open(blocker, 0600); ASSERT_TRUE(file); }
    EXPECT_TRUE(createDirectories(blocker / "x", 0700));
}

TEST(Fs, RenameReplacesTarget) {
    TempDir dir;
    Path a = dir.path() / "a", b = dir.path() / "b";
    for (auto [p, text] : {std::pair{a, "nuevo"}, std::pair{b, "viejo"}}) {
        auto file = AppendFile::open(p, 0600);
        ASSERT_TRUE(file);
        ASSERT_FALSE(file->write(text));
    }
    ASSERT_FALSE(renameReplace(a, b));
    EXPECT_EQ(*readFileLimited(b, 100), "nuevo");
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_TRUE(renameReplace(a, b).is(errNotFound));
}

TEST(Fs, EnvironmentRoundTripUtf8) {
    const char* name = "VURO_TEST_ENV_VALUE";
    setEnv(name, "C:\\Usuarios\\Jos\xC3\xA9");
    EXPECT_EQ(getEnv(name), "C:\\Usuarios\\Jos\xC3\xA9");
    setEnv(name, "");
    EXPECT_EQ(getEnv(name), "");
}

TEST(Fs, ExecutablePathIsThisProgram) {
    auto exe = executablePath();
    ASSERT_TRUE(exe) << exe.error().text();
    EXPECT_NE(pathText(exe->filename()).find("base_tests"), std::string::npos) << pathText(*exe);
}

TEST(Fs, PathTextUtf8) {
    Path p = pathFromText("carpeta/Jos\xC3\xA9");
    EXPECT_EQ(pathText(p.filename()), "Jos\xC3\xA9");
}

}  // namespace
}  // namespace base
