// Runs natively and, cross-compiled, under Wine against the Windows layer.
#include "orvelplan/store/fs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using base::Error;

using ::testsupport::put;
using ::testsupport::slurp;
using ::testsupport::TempDir;

std::string readAll(const RootedDir& root, std::string_view rel) {
    auto f = root.openRead(rel);
    if (!f) return "<" + f.error().text() + ">";
    auto data = f->readUpTo(1 << 20);
    return data ? *data : "<" + data.error().text() + ">";
}

bool rejected(const Error& e) {
    return base::is(e, base::errUpdateRejected);
}
template <class T>
bool rejected(const base::Result<T>& r) {
    return !r && rejected(r.error());
}

std::string resolverName(const ::testing::TestParamInfo<Resolver>& info) {
    return info.param == Resolver::automatic ? "automatic" : "walk";
}

class FsRooted : public ::testing::TestWithParam<Resolver> {
protected:
    void SetUp() override {
        auto r = RootedDir::open(dir_.path(), GetParam());
        ASSERT_TRUE(r) << r.error().text();
        root_ = std::move(*r);
    }
    void create(std::string_view rel, std::string_view content) {
        auto f = root_.createNew(rel, 0600);
        ASSERT_TRUE(f) << rel << ": " << f.error().text();
        ASSERT_FALSE(f->writeAll(content));
        ASSERT_FALSE(f->flush());
        ASSERT_FALSE(f->close());
    }

    TempDir dir_;
    RootedDir root_;  // after dir_: closed before the folder is removed
};

INSTANTIATE_TEST_SUITE_P(Fs, FsRooted, ::testing::Values(Resolver::automatic, Resolver::walk), resolverName);

TEST_P(FsRooted, CreatedFileReadsBackWithItsInformation) {
    create("a.txt", "hola mundo");
    EXPECT_EQ(slurp(dir_.path() / "a.txt"), "hola mundo");
    EXPECT_EQ(readAll(root_, "a.txt"), "hola mundo");

    auto f = root_.openRead("a.txt");
    ASSERT_TRUE(f) << f.error().text();
    auto byHandle = f->info();
    ASSERT_TRUE(byHandle) << byHandle.error().text();
    EXPECT_TRUE(byHandle->isRegular());
    EXPECT_FALSE(byHandle->isLinkOrReparse());
    EXPECT_EQ(byHandle->size, 10u);
    EXPECT_EQ(byHandle->links, 1u);
    EXPECT_NE(byHandle->fileId, 0u);
    EXPECT_NE(byHandle->changeTime, 0);
    EXPECT_NE(byHandle->modifyTime, 0);

    auto byName = root_.info("a.txt");
    ASSERT_TRUE(byName) << byName.error().text();
    ASSERT_TRUE(*byName);
    EXPECT_EQ((*byName)->fileId, byHandle->fileId);
    EXPECT_EQ((*byName)->volume, byHandle->volume);
    EXPECT_EQ((*byName)->size, byHandle->size);
}

TEST_P(FsRooted, CreateNewRefusesAnExistingName) {
    create("a.txt", "uno");
    auto again = root_.createNew("a.txt", 0600);
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::is(again.error(), base::errExists)) << again.error().text();
    EXPECT_EQ(slurp(dir_.path() / "a.txt"), "uno");
}

TEST_P(FsRooted, OpenWriteNeedsAnExistingFileAndKeepsItsTail) {
    auto missing = root_.openWrite("nada.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::is(missing.error(), base::errNotFound)) << missing.error().text();

    create("a.txt", "0123456789");
    auto f = root_.openWrite("a.txt");
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_FALSE(f->writeAll("ab"));
    ASSERT_FALSE(f->close());
    EXPECT_EQ(slurp(dir_.path() / "a.txt"), "ab23456789");
}

TEST_P(FsRooted, RenameReplacesTheTargetAndKeepsTheFile) {
    create("nuevo.tmp", "nuevo");
    create("estado.json", "viejo");
    auto before = root_.info("nuevo.tmp");
    ASSERT_TRUE(before && *before);

    ASSERT_FALSE(root_.rename("nuevo.tmp", "estado.json"));
    EXPECT_EQ(readAll(root_, "estado.json"), "nuevo");
    auto gone = root_.info("nuevo.tmp");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    auto after = root_.info("estado.json");
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->fileId, (*before)->fileId);
}

TEST_P(FsRooted, RenameAndMoveTakeOneLetterNames) {
    create("largo.tmp", "uno");
    Error err = root_.rename("largo.tmp", "a");
    ASSERT_FALSE(err) << err.text();
    err = root_.moveNoReplace("a", "b");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(readAll(root_, "b"), "uno");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_P(FsRooted, RenameMovesBetweenFolders) {
    ASSERT_FALSE(root_.mkdirAll(".update/tx/s"));
    ASSERT_FALSE(root_.mkdirAll("quorin"));
    create(".update/tx/s/config.ini", "[a]");
    ASSERT_FALSE(root_.rename(".update/tx/s/config.ini", "quorin/config.ini"));
    EXPECT_EQ(slurp(dir_.path() / "quorin" / "config.ini"), "[a]");
    EXPECT_FALSE(fs::exists(dir_.path() / ".update" / "tx" / "s" / "config.ini"));

    Error missing = root_.rename(".update/tx/s/config.ini", "quorin/otro.ini");
    EXPECT_TRUE(base::is(missing, base::errNotFound)) << missing.text();
}

TEST_P(FsRooted, MoveNoReplaceMovesOnlyOntoAFreeName) {
    ASSERT_FALSE(root_.mkdirAll("quorin"));
    ASSERT_FALSE(root_.mkdir("carpeta"));
    create("a", "primero");
    create("ocupado", "de otro");
    auto moved = root_.info("a");
    ASSERT_TRUE(moved && *moved);
    const std::uint64_t id = (*moved)->fileId;

    // In order: each step starts where the one before left the folder.
    struct Step {
        const char* from;
        const char* to;
        const Error* fails;  // nullptr: moves
    };
    const Step steps[] = {
        {"a", "b", nullptr},
        {"b", "quorin/c", nullptr},
        {"quorin/c", "ocupado", &base::errExists},
        {"quorin/c", "carpeta", &base::errExists},
        {"nada", "d", &base::errNotFound},
        {".", "d", &base::errInvalid},
        {"quorin/c", ".", &base::errInvalid},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(base::format("%s -> %s", s.from, s.to));
        Error err = root_.moveNoReplace(s.from, s.to);
        if (!s.fails) {
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(readAll(root_, s.to), "primero");
            auto gone = root_.info(s.from);
            ASSERT_TRUE(gone);
            EXPECT_FALSE(*gone);
            auto info = root_.info(s.to);
            ASSERT_TRUE(info && *info);
            EXPECT_EQ((*info)->fileId, id) << "the same file, moved";
        } else {
            EXPECT_TRUE(base::is(err, *s.fails)) << err.text();
        }
    }
    EXPECT_EQ(readAll(root_, "quorin/c"), "primero");
    EXPECT_EQ(readAll(root_, "ocupado"), "de otro");
    auto folder = root_.list("carpeta");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->empty());
}

TEST_P(FsRooted, WriteFileDurablyReplacesThroughTheTemporaryFile) {
    const auto ctx = base::Context::background();
    ASSERT_FALSE(root_.mkdirAll(".update"));
    Error err = writeFileDurably(ctx, root_, ".update/estado.json", "uno");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(readAll(root_, ".update/estado.json"), "uno");

    create(".update/estado.json.tmp", "resto de una escritura cortada");
    err = writeFileDurably(ctx, root_, ".update/estado.json", "dos");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(readAll(root_, ".update/estado.json"), "dos");
    auto names = root_.list(".update");
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ(names->front().name, "estado.json");

    // Only a regular file with a single name is replaced.
    ASSERT_FALSE(root_.mkdir(".update/carpeta"));
    EXPECT_TRUE(writeFileDurably(ctx, root_, ".update/carpeta", "x").sameAs(base::errUpdateRejected));
    fs::create_hard_link(dir_.path() / ".update" / "estado.json", dir_.path() / "copia.json");
    EXPECT_TRUE(writeFileDurably(ctx, root_, ".update/estado.json", "tres").sameAs(base::errUpdateRejected));
    EXPECT_EQ(readAll(root_, "copia.json"), "dos");
    EXPECT_FALSE(fs::exists(dir_.path() / ".update" / "estado.json.tmp"));
    EXPECT_FALSE(fs::exists(dir_.path() / ".update" / "carpeta.tmp"));

    Error missing = writeFileDurably(ctx, root_, "nada/estado.json", "x");
    EXPECT_TRUE(base::is(missing, base::errNotFound)) << missing.text();
}

TEST_P(FsRooted, RemovesFilesAndEmptyFolders) {
    ASSERT_FALSE(root_.mkdirAll("d/e"));
    create("d/e/f.txt", "x");

    Error notEmpty = root_.removeDir("d/e");
    EXPECT_TRUE(base::is(notEmpty, base::errExists)) << notEmpty.text();
    EXPECT_TRUE(root_.removeFile("d/e")) << "a folder is not removed as a file";
    EXPECT_TRUE(root_.removeDir("d/e/f.txt")) << "a file is not removed as a folder";

    ASSERT_FALSE(root_.removeFile("d/e/f.txt"));
    EXPECT_FALSE(fs::exists(dir_.path() / "d" / "e" / "f.txt"));
    ASSERT_FALSE(root_.removeDir("d/e"));
    EXPECT_FALSE(fs::exists(dir_.path() / "d" / "e"));

    Error missing = root_.removeFile("d/e/f.txt");
    EXPECT_TRUE(base::is(missing, base::errNotFound)) << missing.text();
}

TEST_P(FsRooted, MkdirMakesOneFolderAndMkdirAllTheWholePath) {
    ASSERT_FALSE(root_.mkdir(".update"));
    EXPECT_TRUE(fs::is_directory(dir_.path() / ".update"));
    Error twice = root_.mkdir(".update");
    EXPECT_TRUE(base::is(twice, base::errExists)) << twice.text();
    Error noParent = root_.mkdir("a/b");
    EXPECT_TRUE(base::is(noParent, base::errNotFound)) << noParent.text();

    ASSERT_FALSE(root_.mkdirAll(".update/tx/0123/s/quorin"));
    EXPECT_TRUE(fs::is_directory(dir_.path() / ".update" / "tx" / "0123" / "s" / "quorin"));
    EXPECT_FALSE(root_.mkdirAll(".update/tx/0123/s/quorin")) << "existing folders are fine";

    create("plano.txt", "x");
    Error overFile = root_.mkdirAll("plano.txt/sub");
    EXPECT_TRUE(base::is(overFile, base::errUpdateRejected)) << overFile.text();
}

TEST_P(FsRooted, ListGivesEveryEntryWithItsInformation) {
    ASSERT_FALSE(root_.mkdir("sub"));
    create("uno.txt", "1");
    create("dos.txt", "22");
    create("sub/tres.bin", "333");

    auto entries = root_.list(".");
    ASSERT_TRUE(entries) << entries.error().text();
    std::map<std::string, FileInfo> byName;
    for (auto& e : *entries) byName[e.name] = e.info;
    ASSERT_EQ(byName.size(), 3u);
    EXPECT_TRUE(byName["sub"].isDir());
    EXPECT_TRUE(byName["uno.txt"].isRegular());
    EXPECT_EQ(byName["uno.txt"].size, 1u);
    EXPECT_EQ(byName["dos.txt"].size, 2u);

    auto sub = root_.list("sub");
    ASSERT_TRUE(sub) << sub.error().text();
    ASSERT_EQ(sub->size(), 1u);
    EXPECT_EQ(sub->front().name, "tres.bin");

    auto missing = root_.list("nada");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::is(missing.error(), base::errNotFound)) << missing.error().text();
}

// The listing must give the same identity, size and times as the file's own
// handle, or a fingerprint taken from one would never match the other.
TEST_P(FsRooted, ListingAgreesWithInformationByHandle) {
    create("juego.pak", "contenido");
    auto entries = root_.list(".");
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->size(), 1u);
    const FileInfo& listed = entries->front().info;
    auto f = root_.openRead("juego.pak");
    ASSERT_TRUE(f);
    auto own = f->info();
    ASSERT_TRUE(own);
    EXPECT_EQ(listed.fileId, own->fileId);
    EXPECT_EQ(listed.volume, own->volume);
    EXPECT_EQ(listed.size, own->size);
    EXPECT_EQ(listed.modifyTime, own->modifyTime);
    EXPECT_EQ(listed.changeTime, own->changeTime);
}

TEST_P(FsRooted, AbsentPathsGiveNoInformationAndNoError) {
    create("archivo", "x");
    for (const char* rel : {"nada", "nada/mas", "archivo/dentro", "./nada"}) {
        SCOPED_TRACE(rel);
        auto info = root_.info(rel);
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_FALSE(*info);
    }
    auto root = root_.info(".");
    ASSERT_TRUE(root && *root);
    EXPECT_TRUE((*root)->isDir());
}

// Every operation refuses a path that is not beneath the root, before it
// touches anything.
TEST_P(FsRooted, EscapesAreRefusedByEveryOperation) {
    create("ok", "x");
    const std::vector<std::string> escapes = {
        "../x", "..",           "/etc/passwd",          "a/../../x", "a/..", "C:\\x",
        "C:x",  "a\\..\\..\\x", "\\\\server\\share\\x", "..\\x",     "",     "a//b",
        "a/",   "f.txt:stream", std::string("a\0b", 3),
    };
    for (const auto& p : escapes) {
        SCOPED_TRACE(base::quote(p));
        DirCache cache;
        EXPECT_TRUE(rejected(root_.info(p)));
        EXPECT_TRUE(rejected(checkedStat(root_, p, &cache)));
        EXPECT_TRUE(rejected(root_.openRead(p)));
        EXPECT_TRUE(rejected(root_.createNew(p, 0600)));
        EXPECT_TRUE(rejected(root_.openWrite(p)));
        EXPECT_TRUE(rejected(root_.mkdir(p)));
        EXPECT_TRUE(rejected(root_.mkdirAll(p)));
        EXPECT_TRUE(rejected(root_.removeFile(p)));
        EXPECT_TRUE(rejected(root_.removeDir(p)));
        EXPECT_TRUE(rejected(root_.rename("ok", p)));
        EXPECT_TRUE(rejected(root_.rename(p, "ok2")));
        EXPECT_TRUE(rejected(root_.moveNoReplace("ok", p)));
        EXPECT_TRUE(rejected(root_.moveNoReplace(p, "ok2")));
        EXPECT_TRUE(rejected(writeFileDurably(base::Context::background(), root_, p, "x")));
        EXPECT_TRUE(rejected(root_.syncFolder(p)));
        EXPECT_TRUE(rejected(root_.list(p)));
    }
    EXPECT_EQ(readAll(root_, "ok"), "x");
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x"));
}

TEST_P(FsRooted, SingleLinkRefusesASecondNameAndFolders) {
    create("estado.json", "{}");
    auto f = root_.openRead("estado.json");
    ASSERT_TRUE(f);
    EXPECT_FALSE(singleLink(*f));

    fs::create_hard_link(dir_.path() / "estado.json", dir_.path() / "copia.json");
    Error twoNames = singleLink(*f);
    EXPECT_TRUE(base::is(twoNames, base::errUpdateRejected)) << twoNames.text();
    auto info = root_.info("copia.json");
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->links, 2u);

    // Closed first: Windows (and Wine) keep a removed name until the handles
    // on the file are closed.
    ASSERT_FALSE(f->close());
    ASSERT_FALSE(root_.removeFile("copia.json"));
    auto again = root_.openRead("estado.json");
    ASSERT_TRUE(again);
    EXPECT_FALSE(singleLink(*again));

    auto folder = root_.openRead(".");
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_TRUE(base::is(singleLink(*folder), base::errUpdateRejected));
}

TEST_P(FsRooted, LeaseReadsTheSameFileAfterTheOriginalCloses) {
    create("Vuro.exe", "MZ launcher");
    auto f = root_.openRead("Vuro.exe");
    ASSERT_TRUE(f);
    auto id = f->info();
    ASSERT_TRUE(id);
    auto lease = leaseFile(*f);
    ASSERT_TRUE(lease) << lease.error().text();
    ASSERT_FALSE(f->close());
    auto leased = lease->info();
    ASSERT_TRUE(leased);
    EXPECT_EQ(leased->fileId, id->fileId);
    auto data = lease->readUpTo(100);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "MZ launcher");
    EXPECT_EQ(lease->name(), "Vuro.exe");
}

TEST_P(FsRooted, MovedFromHandlesOwnNothing) {
    create("a", "abc");
    auto f = root_.openRead("a");
    ASSERT_TRUE(f);
    OpenFile moved = std::move(*f);
    EXPECT_FALSE(f->isOpen());
    EXPECT_TRUE(moved.isOpen());
    char c;
    EXPECT_FALSE(f->read(std::span<char>(&c, 1)));
    EXPECT_TRUE(f->writeAll("x"));
    EXPECT_FALSE(f->close()) << "closing nothing is not an error";
    ASSERT_FALSE(moved.close());
    EXPECT_FALSE(moved.close()) << "a second close has nothing to do";

    RootedDir other = std::move(root_);
    EXPECT_FALSE(root_.isOpen());
    EXPECT_TRUE(other.isOpen());
    EXPECT_FALSE(root_.info("a"));
    EXPECT_TRUE(other.info("a"));
    root_ = std::move(other);
}

TEST_P(FsRooted, CheckedStatRecordsFoldersAndStopsAtAbsentOnes) {
    ASSERT_FALSE(root_.mkdirAll("a/b"));
    create("a/b/f", "12345");
    DirCache cache;
    auto info = checkedStat(root_, "a/b/f", &cache);
    ASSERT_TRUE(info) << info.error().text();
    ASSERT_TRUE(*info);
    EXPECT_EQ((*info)->size, 5u);
    EXPECT_EQ(cache, (DirCache{"a", "a/b"}));

    auto absent = checkedStat(root_, "a/nada/f", &cache);
    ASSERT_TRUE(absent) << absent.error().text();
    EXPECT_FALSE(*absent);
    auto noCache = checkedStat(root_, "a/b/f", nullptr);
    ASSERT_TRUE(noCache && *noCache);
}

TEST_P(FsRooted, SyncFolderNeedsAFolder) {
    ASSERT_FALSE(root_.mkdir(".update"));
    EXPECT_FALSE(root_.syncFolder(".update"));
    EXPECT_FALSE(root_.syncFolder("."));
    EXPECT_TRUE(base::is(root_.syncFolder("nada"), base::errNotFound));
}

TEST(FsRootedOpen, RefusesAFileAndAMissingFolder) {
    TempDir dir;
    put(dir.path() / "f", "x");
    auto file = RootedDir::open(dir.path() / "f");
    EXPECT_FALSE(file);
    auto missing = RootedDir::open(dir.path() / "nada");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::is(missing.error(), base::errNotFound)) << missing.error().text();
}

TEST(FsPaths, RelativeComponents) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a", {"a"}},
        {"a/b/c.txt", {"a", "b", "c.txt"}},
        {"./a", {"a"}},
        {".", {}},
        {"a/./b", {"a", "b"}},
        {".update/tx/0123/s/quorin/config.ini", {".update", "tx", "0123", "s", "quorin", "config.ini"}},
        {"...", {"..."}},
    };
    for (const auto& [rel, want] : cases) {
        SCOPED_TRACE(rel);
        auto got = relativeComponents(rel);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, want);
    }
}

TEST(FsPaths, CleanPathDropsDotsAndDoubleSeparators) {
    EXPECT_EQ(cleanPath("a/./b//c/"), fs::path("a/b/c"));
    EXPECT_EQ(cleanPath("a/x/../b"), fs::path("a/b"));
    auto abs = cleanAbsolute("rel/./x/");
    ASSERT_TRUE(abs);
    EXPECT_TRUE(abs->is_absolute());
    EXPECT_EQ(abs->filename(), fs::path("x"));
}

TEST(FsChecks, SingleLink) {
    struct Case {
        const char* name;
        FileKind kind;
        bool reparse;
        std::uint64_t links;
        bool refused;
    };
    const Case cases[] = {
        {"plain file", FileKind::regular, false, 1, false},   {"second hard link", FileKind::regular, false, 2, true},
        {"no link count", FileKind::regular, false, 0, true}, {"folder", FileKind::directory, false, 1, true},
        {"reparse file", FileKind::regular, true, 1, true},   {"junction", FileKind::directory, true, 1, true},
        {"symbolic link", FileKind::symlink, false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileInfo info;
        info.kind = c.kind;
        info.reparse = c.reparse;
        info.links = c.links;
        Error err = checkSingleLink(info, "x");
        EXPECT_EQ(rejected(err), c.refused) << err.text();
    }
}

TEST(FsChecks, WindowsAttributesAsInformation) {
    struct Case {
        std::uint32_t attributes;
        FileKind kind;
        bool reparse;
        bool plainFolder;
    };
    const Case cases[] = {
        {0x20, FileKind::regular, false, false},    // archive
        {0x80, FileKind::regular, false, false},    // normal
        {0x10, FileKind::directory, false, true},   // folder
        {0x410, FileKind::directory, true, false},  // junction or mount point
        {0x420, FileKind::regular, true, false},    // file symbolic link
        {0x40, FileKind::other, false, false},      // device
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        FileInfo info;
        info.links = 1;
        applyWindowsAttributes(info, c.attributes);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.reparse, c.reparse);
        EXPECT_EQ(!checkPlainFolder(info, "x"), c.plainFolder);
        EXPECT_EQ(rejected(checkSingleLink(info, "x")), c.kind == FileKind::directory || c.reparse);
    }
}

// An information source over a made-up tree that counts what is asked.
struct FakeTree {
    std::map<std::string, FileInfo, std::less<>> items;
    std::map<std::string, Error, std::less<>> failures;
    std::vector<std::string> asked;

    void dir(const std::string& p) { items[p].kind = FileKind::directory; }
    void file(const std::string& p, std::uint64_t size) {
        items[p].kind = FileKind::regular;
        items[p].size = size;
        items[p].links = 1;
    }
    InfoSource source() {
        return [this](std::string_view rel) -> base::Result<std::optional<FileInfo>> {
            asked.emplace_back(rel);
            if (auto f = failures.find(rel); f != failures.end()) return base::fail(f->second);
            if (auto i = items.find(rel); i != items.end()) return std::optional<FileInfo>(i->second);
            return std::optional<FileInfo>();
        };
    }
};

TEST(FsCheckedStat, ExaminesEveryPrefixInOrderAndCachesFolders) {
    FakeTree t;
    t.dir("a");
    t.dir("a/b");
    t.file("a/b/c", 7);
    t.file("a/b/d", 8);
    DirCache cache;
    auto info = checkedStatWith("a/b/c", &cache, t.source());
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->size, 7u);
    EXPECT_EQ(t.asked, (std::vector<std::string>{"a", "a/b", "a/b/c"}));
    EXPECT_EQ(cache, (DirCache{"a", "a/b"}));

    t.asked.clear();
    info = checkedStatWith("a/b/d", &cache, t.source());
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->size, 8u);
    EXPECT_EQ(t.asked, (std::vector<std::string>{"a/b/d"})) << "folders examined before are skipped";

    t.asked.clear();
    info = checkedStatWith("a/b", &cache, t.source());
    ASSERT_TRUE(info && *info);
    EXPECT_EQ(t.asked, (std::vector<std::string>{"a/b"})) << "the last component is always examined";

    t.asked.clear();
    info = checkedStatWith("a/b/c", nullptr, t.source());
    ASSERT_TRUE(info && *info);
    EXPECT_EQ(t.asked.size(), 3u) << "without a cache nothing is skipped";

    DirCache files;
    ASSERT_TRUE(checkedStatWith("a/b/c", &files, t.source()));
    EXPECT_FALSE(files.contains("a/b/c")) << "files are not recorded as folders";
}

TEST(FsCheckedStat, AbsentPrefixStopsWithoutError) {
    FakeTree t;
    t.dir("a");
    auto info = checkedStatWith("a/b/c", nullptr, t.source());
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_FALSE(*info);
    EXPECT_EQ(t.asked, (std::vector<std::string>{"a", "a/b"}));
}

TEST(FsCheckedStat, LinkOrReparsePointAnywhereIsRefused) {
    struct Case {
        const char* at;
        FileKind kind;
        bool reparse;
    };
    const Case cases[] = {
        {"a", FileKind::symlink, false},     {"a", FileKind::directory, true},    // junction first
        {"a/b", FileKind::symlink, false},   {"a/b", FileKind::directory, true},  // in the middle
        {"a/b/c", FileKind::symlink, false}, {"a/b/c", FileKind::regular, true},  // at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base::format("%s kind=%d reparse=%t", c.at, static_cast<int>(c.kind), c.reparse));
        FakeTree t;
        t.dir("a");
        t.dir("a/b");
        t.file("a/b/c", 1);
        t.items[c.at].kind = c.kind;
        t.items[c.at].reparse = c.reparse;
        DirCache cache;
        auto info = checkedStatWith("a/b/c", &cache, t.source());
        ASSERT_FALSE(info);
        EXPECT_TRUE(base::is(info.error(), base::errUpdateRejected)) << info.error().text();
        EXPECT_EQ(t.asked.back(), c.at) << "the walk stops at the link";
        EXPECT_FALSE(cache.contains(c.at));
    }
}

TEST(FsCheckedStat, OtherFailuresAreReturned) {
    FakeTree t;
    t.dir("a");
    Error denied = base::errorf("stat a/b: %w", base::errPermission);
    t.failures["a/b"] = denied;
    auto info = checkedStatWith("a/b/c", nullptr, t.source());
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().sameAs(denied)) << info.error().text();
}

TEST(FsCheckedStat, EscapeIsRefusedBeforeAnythingIsExamined) {
    FakeTree t;
    auto info = checkedStatWith("a/../../x", nullptr, t.source());
    ASSERT_FALSE(info);
    EXPECT_TRUE(base::is(info.error(), base::errUpdateRejected));
    EXPECT_TRUE(t.asked.empty());
}

FileInfo plainFolder() {
    FileInfo dir;
    dir.kind = FileKind::directory;
    return dir;
}

// A made-up absolute folder and the chain of folders above it.
std::vector<fs::path> chainOf(const fs::path& folder) {
    std::vector<fs::path> out;
    for (fs::path p = folder;; p = p.parent_path()) {
        out.push_back(p);
        if (p.parent_path() == p || p.parent_path().empty()) break;
    }
    return out;
}

TEST(FsChain, VisitsEveryFolderUpToTheVolumeRoot) {
    auto folder = cleanAbsolute(fs::path("juegos") / "vuro");
    ASSERT_TRUE(folder);
    std::vector<fs::path> asked;
    Error err = checkFolderChainWith(*folder, [&](const fs::path& p) -> base::Result<FileInfo> {
        asked.push_back(p);
        return plainFolder();
    });
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(asked, chainOf(*folder));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), folder->root_path());
}

TEST(FsChain, RefusesALinkJunctionOrFileAnywhere) {
    auto folder = cleanAbsolute(fs::path("juegos") / "vuro");
    ASSERT_TRUE(folder);
    auto chain = chainOf(*folder);
    struct Kind {
        const char* name;
        FileKind kind;
        bool reparse;
    };
    const Kind bad[] = {{"symbolic link", FileKind::symlink, false},
                        {"junction", FileKind::directory, true},
                        {"file", FileKind::regular, false}};
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (const auto& b : bad) {
            SCOPED_TRACE(base::format("%s at %s", b.name, base::pathText(chain[i])));
            Error err = checkFolderChainWith(*folder, [&](const fs::path& p) -> base::Result<FileInfo> {
                FileInfo info = plainFolder();
                if (p == chain[i]) {
                    info.kind = b.kind;
                    info.reparse = b.reparse;
                }
                return info;
            });
            EXPECT_TRUE(base::is(err, base::errUpdateRejected)) << err.text();
        }
    }
}

TEST(FsChain, AFailureToExamineIsReturnedUnchanged) {
    auto folder = cleanAbsolute(fs::path("juegos") / "vuro");
    ASSERT_TRUE(folder);
    Error denied = base::errorf("stat: %w", base::errPermission);
    Error err = checkFolderChainWith(*folder, [&](const fs::path& p) -> base::Result<FileInfo> {
        if (p == folder->parent_path()) return base::fail(denied);
        return plainFolder();
    });
    EXPECT_TRUE(err.sameAs(denied)) << err.text();
}

TEST(FsChain, RealFolders) {
    TempDir dir;
    fs::create_directories(dir.path() / "juego");
    put(dir.path() / "f", "x");
    Error ok = checkFolderChain(dir.path() / "juego");
    EXPECT_FALSE(ok) << ok.text();
    EXPECT_TRUE(base::is(checkFolderChain(dir.path() / "f"), base::errUpdateRejected));
    Error missing = checkFolderChain(dir.path() / "nada");
    EXPECT_TRUE(base::is(missing, base::errNotFound)) << missing.text();
    EXPECT_FALSE(base::is(missing, base::errUpdateRejected));
}

TEST(FsSharing, RecognisesWrappedViolations) {
    EXPECT_TRUE(isSharing(base::errSharing));
    EXPECT_TRUE(isSharing(base::errorf("rename a b: %w", base::errSharing)));
    EXPECT_TRUE(isSharing(base::join({base::errorf("x: %w", base::errNotFound), base::errSharing})));
    EXPECT_FALSE(isSharing(base::errorf("rename a b: %w", base::errPermission)));
    EXPECT_FALSE(isSharing(Error()));
}

// The operation moves the manual clock itself, so the deadline is reached by
// counting calls, not by waiting.
struct ClockedOp {
    base::ManualClock& clock;
    int calls = 0;
    int sharingCalls;  // fails with a violation this many times
    Error operator()() {
        ++calls;
        clock.advance(std::chrono::seconds(1));
        if (calls <= sharingCalls) return base::errorf("rename a b: %w", base::errSharing);
        return Error();
    }
};

constexpr SharingRetry kQuick{std::chrono::seconds(5), std::chrono::milliseconds(1)};

TEST(FsRetry, DefaultsAreFiveSecondsEveryHundredMilliseconds) {
    SharingRetry timing;
    EXPECT_EQ(timing.limit, std::chrono::seconds(5));
    EXPECT_EQ(timing.interval, std::chrono::milliseconds(100));
}

TEST(FsRetry, AViolationForThreeSecondsEndsInSuccess) {
    base::ManualClock clock;
    auto ctx = base::Context::background(clock);
    ClockedOp op{clock, 0, 3};
    Error err = retrySharing(ctx, std::ref(op), kQuick);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(op.calls, 4);
}

TEST(FsRetry, AViolationPastTheDeadlineIsReturned) {
    base::ManualClock clock;
    auto ctx = base::Context::background(clock);
    ClockedOp op{clock, 0, 1000};
    Error err = retrySharing(ctx, std::ref(op), kQuick);
    EXPECT_TRUE(isSharing(err)) << err.text();
    EXPECT_EQ(op.calls, 6) << "the sixth call ends after the 5-second deadline";
}

TEST(FsRetry, OtherResultsAreReturnedAtOnce) {
    base::ManualClock clock;
    auto ctx = base::Context::background(clock);
    int calls = 0;
    Error denied = base::errorf("x: %w", base::errPermission);
    Error err = retrySharing(
        ctx,
        [&] {
            ++calls;
            return denied;
        },
        kQuick);
    EXPECT_TRUE(err.sameAs(denied));
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_FALSE(retrySharing(
        ctx,
        [&] {
            ++calls;
            return Error();
        },
        kQuick));
    EXPECT_EQ(calls, 1);
}

TEST(FsRetry, AnEndedContextReturnsItsCause) {
    const Error stalled = base::errUpdateStalled;
    base::ManualClock clock;
    auto parent = base::Context::background(clock);
    {
        auto scope = base::withCancel(parent);
        scope.cancel(stalled);
        int calls = 0;
        Error err = retrySharing(
            scope.ctx,
            [&] {
                ++calls;
                return base::errSharing;
            },
            kQuick);
        EXPECT_TRUE(base::is(err, stalled)) << err.text();
        EXPECT_EQ(calls, 1);
    }
    {
        auto scope = base::withCancel(parent);
        int calls = 0;
        Error err = retrySharing(
            scope.ctx,
            [&] {
                if (++calls == 3) scope.cancel(stalled);
                return base::errSharing;
            },
            SharingRetry{std::chrono::hours(1), std::chrono::milliseconds(1)});
        EXPECT_TRUE(base::is(err, stalled)) << err.text();
        EXPECT_EQ(calls, 3);
    }
}

TEST(FsDurable, ReplacesThroughAnUncleanPath) {
    TempDir dir;
    fs::create_directories(dir.path() / "perfil");
    put(dir.path() / "perfil" / "device.tmp", "nuevo");
    put(dir.path() / "perfil" / "device.json", "viejo");
    std::string top = base::pathText(dir.path());
    Error err = DurableReplace(base::pathFromText(top + "/./perfil//device.tmp"),
                               base::pathFromText(top + "/perfil/./device.json"));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(slurp(dir.path() / "perfil" / "device.json"), "nuevo");
    EXPECT_FALSE(fs::exists(dir.path() / "perfil" / "device.tmp"));

    Error missing = DurableReplace(dir.path() / "perfil" / "nada", dir.path() / "perfil" / "device.json");
    EXPECT_TRUE(base::is(missing, base::errNotFound)) << missing.text();
    EXPECT_EQ(slurp(dir.path() / "perfil" / "device.json"), "nuevo");
}

TEST(FsSpace, AvailableBytes) {
    TempDir dir;
    auto bytes = availableBytes(dir.path());
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_GT(*bytes, 0u);
    auto missing = availableBytes(dir.path() / "nada" / "mas");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::is(missing.error(), base::errNotFound)) << missing.error().text();
}

}  // namespace
}  // namespace orvelplan
