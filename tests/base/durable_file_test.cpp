// Runs natively and, cross-compiled, under Wine against the Windows layer.
#include "base/durable_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "base/format.h"

#ifndef _WIN32
#include <sys/stat.h>

#include "tests/support/file_size_limit_posix.h"
#endif

namespace base {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / format("vuro-durable-%x", static_cast<std::uint64_t>(rd()) << 32 | rd());
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const Path& path() const { return path_; }

private:
    Path path_;
};

void put(const Path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string slurp(const Path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> names(const Path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(pathText(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DurableFile, WritesExactlyTheBytesAndLeavesOnlyTheTarget) {
    struct Case {
        const char* what;
        const char* before;  // nullptr: no target yet
        std::string bytes;
    };
    const Case cases[] = {
        {"new file", nullptr, "primero"},
        {"replaces a longer file", "contenido anterior mas largo", "corto"},
        {"replaces a shorter file", "x", std::string(200000, 'z')},
        {"empty content", "algo", ""},
        {"binary content", nullptr, std::string("\0\x01\xff\r\n\0", 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const Path target = dir.path() / "device.json";
        if (c.before) put(target, c.before);
        Error err = writeFileDurably(target, c.bytes, ".device-1234", 0600);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(slurp(target), c.bytes);
        EXPECT_EQ(*fileSize(target), c.bytes.size());
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{"device.json"});
    }
}

TEST(DurableFile, TargetKeepsTheOldBytesUntilTheCommit) {
    TempDir dir;
    const Path target = dir.path() / ".release.json";
    put(target, "viejo");
    auto file = DurableFile::create(target, ".release.json.tmp-ab", 0644);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->tempPath(), dir.path() / ".release.json.tmp-ab");
    ASSERT_FALSE(file->write("nue"));
    ASSERT_FALSE(file->write("vo"));
    EXPECT_EQ(slurp(target), "viejo");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".release.json", ".release.json.tmp-ab"}));

    Error err = file->commit();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(slurp(target), "nuevo");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{".release.json"});
}

TEST(DurableFile, DroppedWithoutCommitLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    const Path target = dir.path() / "objeto";
    put(target, "viejo");
    {
        auto file = DurableFile::create(target, ".objeto.tmp-1", 0644);
        ASSERT_TRUE(file) << file.error().text();
        ASSERT_FALSE(file->write("a medias"));
        DurableFile moved = std::move(*file);  // the moved-from one owns nothing
    }
    EXPECT_EQ(slurp(target), "viejo");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"objeto"});
}

TEST(DurableFile, FailedReplacementLeavesNoTemporaryFile) {
    TempDir dir;
    const Path target = dir.path() / "v2.dpapi";
    fs::create_directories(target / "x");  // a folder in use: the rename fails
    Error err = writeFileDurably(target, "clave", ".device-99", 0600);
    EXPECT_TRUE(err);
    EXPECT_TRUE(fs::is_directory(target / "x"));
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"v2.dpapi"});
}

TEST(DurableFile, MissingFolderIsNotFoundAndMakesNothing) {
    TempDir dir;
    Error err = writeFileDurably(dir.path() / "nada" / "device.json", "x", ".device-1", 0600);
    EXPECT_TRUE(err.is(errNotFound)) << err.text();
    EXPECT_TRUE(names(dir.path()).empty());
}

TEST(DurableFile, TakenTemporaryNameFailsAndIsLeftAlone) {
    TempDir dir;
    const Path target = dir.path() / "device.json";
    put(target, "viejo");
    put(dir.path() / ".device-1", "de otro");
    Error err = writeFileDurably(target, "nuevo", ".device-1", 0600);
    EXPECT_TRUE(err.is(errExists)) << err.text();
    EXPECT_EQ(slurp(target), "viejo");
    EXPECT_EQ(slurp(dir.path() / ".device-1"), "de otro");
}

TEST(DurableFile, TargetThroughAnUncleanPath) {
    TempDir dir;
    fs::create_directories(dir.path() / "perfil");
    const std::string top = pathText(dir.path());
    Error err = writeFileDurably(pathFromText(top + "/./perfil//device.json"), "limpio", ".device-7", 0600);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(slurp(dir.path() / "perfil" / "device.json"), "limpio");
    EXPECT_EQ(names(dir.path() / "perfil"), std::vector<std::string>{"device.json"});
}

TEST(DurableFile, PlacesAFileWrittenElsewhere) {
    TempDir dir;
    const Path temp = dir.path() / ".pack.tar.gz.tmp-1";
    put(temp, "paquete");
    Error err = placeFileDurably(temp, dir.path() / "abc.tar.gz", FolderSync::later);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(slurp(dir.path() / "abc.tar.gz"), "paquete");
    EXPECT_FALSE(syncFolder(dir.path()));
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"abc.tar.gz"});

    // A failed move removes the temporary file.
    put(temp, "otro");
    fs::create_directories(dir.path() / "ocupado" / "x");
    EXPECT_TRUE(placeFileDurably(temp, dir.path() / "ocupado"));
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"abc.tar.gz", "ocupado"}));

    Error missing = placeFileDurably(dir.path() / "nada", dir.path() / "abc.tar.gz");
    EXPECT_TRUE(missing.is(errNotFound)) << missing.text();
    EXPECT_EQ(slurp(dir.path() / "abc.tar.gz"), "paquete");
}

// The folders are made and each folder holding a new one is flushed; a
// folder that cannot be flushed or made fails the call.
TEST(DurableFile, FoldersMadeDurably) {
    TempDir dir;
    const Path nested = dir.path() / "perfil" / "Vuro" / "datos";
    ASSERT_FALSE(createFoldersDurably(nested, 0700));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_FALSE(createFoldersDurably(nested, 0700)) << "an existing folder is fine";
    EXPECT_FALSE(syncFolder(dir.path() / "perfil"));

    {
        std::ofstream(dir.path() / "plano.txt") << "x";
    }
    EXPECT_TRUE(createFoldersDurably(dir.path() / "plano.txt" / "sub", 0700)) << "a file on the way";
    EXPECT_TRUE(syncFolder(dir.path() / "falta")) << "a missing folder cannot be flushed";
}

TEST(DurableFile, NewFileNeverReplaces) {
    TempDir dir;
    const Path p = dir.path() / "nuevo";
    auto file = NewFile::create(p, 0600);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_FALSE(file->writeAll("uno"));
    ASSERT_FALSE(file->flush());
    ASSERT_FALSE(file->close());
    EXPECT_FALSE(file->isOpen());
    EXPECT_TRUE(file->writeAll("x"));  // closed: nothing to write to

    auto again = NewFile::create(p, 0600);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(errExists)) << again.error().text();
    EXPECT_EQ(slurp(p), "uno");
}

#ifndef _WIN32
unsigned modeOf(const Path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(DurableFilePosix, TemporaryModeBecomesTheTargetsMode) {
    const mode_t mask = ::umask(022);
    for (unsigned mode : {0600u, 0644u}) {
        SCOPED_TRACE(format("%o", mode));
        TempDir dir;
        const Path target = dir.path() / "f";
        put(target, "viejo");
        ::chmod(target.c_str(), 0666);
        ASSERT_FALSE(writeFileDurably(target, "nuevo", ".f.tmp", mode));
        EXPECT_EQ(modeOf(target), mode);
    }
    ::umask(mask);
}

TEST(DurableFilePosix, ALinkAtTheTemporaryNameIsNotFollowed) {
    TempDir dir;
    put(dir.path() / "victima", "intacta");
    fs::create_symlink("victima", dir.path() / ".device-1");
    Error err = writeFileDurably(dir.path() / "device.json", "x", ".device-1", 0600);
    EXPECT_TRUE(err.is(errExists)) << err.text();
    EXPECT_EQ(slurp(dir.path() / "victima"), "intacta");
    EXPECT_TRUE(fs::is_symlink(dir.path() / ".device-1"));
    EXPECT_FALSE(fs::exists(dir.path() / "device.json"));
}

using testsupport::FileSizeLimit;

TEST(DurableFilePosix, FailedWriteLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    const Path target = dir.path() / "device.json";
    put(target, "viejo");
    Error err;
    bool limited = false;
    {
        FileSizeLimit limit(10);
        limited = limit.ok();
        err = writeFileDurably(target, std::string(100, 'n'), ".device-5", 0600);
    }
    ASSERT_TRUE(limited);
    EXPECT_TRUE(err) << "the write was expected to fail";
    EXPECT_EQ(slurp(target), "viejo");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"device.json"});
}
#endif

}  // namespace
}  // namespace base
