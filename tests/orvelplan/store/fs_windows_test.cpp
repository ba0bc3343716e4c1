// Windows only, run under Wine: sharing modes, leases, hard links, and the
// reparse points Wine can make. Wine 8 cannot make junctions (the reparse
// control fails with ERROR_NOT_SUPPORTED) and its CreateSymbolicLinkW reports
// success without making anything; those cases skip with a message, and the
// refusal logic is driven here with Windows attribute values instead.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/store/fs.h"
#include "tests/orvelplan/readonly_windows.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using base::Error;

using ::testsupport::put;
using ::testsupport::slurp;
using ::testsupport::TempDir;

bool rejected(const Error& e) {
    return base::is(e, base::errUpdateRejected);
}

class FsWindows : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = RootedDir::open(dir_.path());
        ASSERT_TRUE(r) << r.error().text();
        root_ = std::move(*r);
    }
    // A read-only file left by a failed case would keep the folder from being removed.
    void TearDown() override {
        root_.close();
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_.path(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            SetFileAttributesW(it->path().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
    }
    TempDir dir_;
    RootedDir root_;
};

TEST(FsWindowsErrors, SharingAndLockViolationsAreSharing) {
    EXPECT_TRUE(isSharing(base::systemError("rename a b", ERROR_SHARING_VIOLATION)));
    EXPECT_TRUE(isSharing(base::systemError("rename a b", ERROR_LOCK_VIOLATION)));
    EXPECT_FALSE(isSharing(base::systemError("rename a b", ERROR_ACCESS_DENIED)));
    EXPECT_FALSE(isSharing(base::systemError("rename a b", ERROR_FILE_NOT_FOUND)));
}

TEST_F(FsWindows, LeaseKeepsWritersOutButLetsReadersAndDeletersIn) {
    put(dir_.path() / "Vuro.exe", "MZ");
    auto f = root_.openRead("Vuro.exe");
    ASSERT_TRUE(f) << f.error().text();
    auto lease = leaseFile(*f);
    ASSERT_TRUE(lease) << lease.error().text();
    ASSERT_FALSE(f->close());

    auto writer = root_.openWrite("Vuro.exe");
    ASSERT_FALSE(writer);
    EXPECT_TRUE(isSharing(writer.error())) << writer.error().text();
    EXPECT_TRUE(base::is(writer.error(), base::errSharing));

    HANDLE foreign =
        CreateFileW((dir_.path() / "Vuro.exe").wstring().c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD foreignError = GetLastError();
    if (foreign != INVALID_HANDLE_VALUE) CloseHandle(foreign);
    EXPECT_EQ(foreign, INVALID_HANDLE_VALUE);
    EXPECT_EQ(foreignError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    auto reader = root_.openRead("Vuro.exe");
    ASSERT_TRUE(reader) << "other readers are let in";
    ASSERT_FALSE(reader->close());

    // Delete sharing: the leased file can be moved away (the activation moves
    // the file it holds).
    Error moved = root_.rename("Vuro.exe", "Vuro.old");
    EXPECT_FALSE(moved) << moved.text();
    auto data = lease->readUpTo(10);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "MZ");

    ASSERT_FALSE(lease->close());
    auto after = root_.openWrite("Vuro.old");
    EXPECT_TRUE(after) << "writers get in once the lease is closed";
}

TEST_F(FsWindows, RetrySharingOutlastsARealViolation) {
    put(dir_.path() / "active.json.tmp", "{}");
    HANDLE holder = CreateFileW((dir_.path() / "active.json.tmp").wstring().c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    std::vector<Error> seen;
    auto ctx = base::Context::background();
    Error err = retrySharing(
        ctx,
        [&] {
            if (seen.size() == 2) CloseHandle(holder);
            Error e = root_.rename("active.json.tmp", "active.json");
            seen.push_back(e);
            return e;
        },
        SharingRetry{std::chrono::seconds(30), std::chrono::milliseconds(1)});
    EXPECT_FALSE(err) << err.text();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(isSharing(seen[0])) << seen[0].text();
    EXPECT_TRUE(isSharing(seen[1])) << seen[1].text();
    EXPECT_EQ(slurp(dir_.path() / "active.json"), "{}");
}

TEST_F(FsWindows, ASecondHardLinkIsRefused) {
    put(dir_.path() / "highest.json", "{}");
    ASSERT_TRUE(CreateHardLinkW((dir_.path() / "otro.json").wstring().c_str(),
                                (dir_.path() / "highest.json").wstring().c_str(), nullptr))
        << GetLastError();
    auto f = root_.openRead("highest.json");
    ASSERT_TRUE(f);
    Error err = singleLink(*f);
    EXPECT_TRUE(rejected(err)) << err.text();
    auto info = f->info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->links, 2u);
}

TEST_F(FsWindows, MoveNoReplaceReportsWhatMoveFileReports) {
    put(dir_.path() / "a.txt", "uno");
    put(dir_.path() / "b.txt", "dos");
    Error taken = root_.moveNoReplace("a.txt", "b.txt");
    EXPECT_TRUE(base::is(taken, base::errExists)) << taken.text();
    EXPECT_EQ(taken.nativeCode(), ERROR_ALREADY_EXISTS) << taken.text();
    EXPECT_EQ(slurp(dir_.path() / "b.txt"), "dos");

    // Held open without delete sharing, the file cannot be moved.
    HANDLE h = CreateFileW((dir_.path() / "a.txt").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    Error busy = root_.moveNoReplace("a.txt", "c.txt");
    CloseHandle(h);
    EXPECT_TRUE(isSharing(busy)) << busy.text();
    EXPECT_FALSE(fs::exists(dir_.path() / "c.txt"));

    Error err = root_.moveNoReplace("a.txt", "c.txt");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(slurp(dir_.path() / "c.txt"), "uno");
    EXPECT_FALSE(fs::exists(dir_.path() / "a.txt"));
}

using testing::isReadOnly;
using testing::makeReadOnly;

// A player may mark any file read-only; the engine still removes it.
TEST_F(FsWindows, RemoveFileTakesAReadOnlyFile) {
    put(dir_.path() / "a.dat", "del jugador");
    makeReadOnly(dir_.path() / "a.dat");
    fs::create_directories(dir_.path() / "tx/b");
    put(dir_.path() / "tx/b/Vuro.exe", "MZ");
    makeReadOnly(dir_.path() / "tx/b/Vuro.exe");

    Error err = root_.removeFile("a.dat");
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(fs::exists(dir_.path() / "a.dat"));
    err = root_.removeFile("tx/b/Vuro.exe");
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(fs::exists(dir_.path() / "tx/b/Vuro.exe"));
    // The name is free again at once.
    auto again = root_.createNew("a.dat", 0600);
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_FALSE(again->close());
    err = root_.removeDir("tx/b");
    EXPECT_FALSE(err) << err.text();
}

TEST_F(FsWindows, RemovingAReadOnlyFileStillReportsWhatTheSystemSays) {
    put(dir_.path() / "a.dat", "del jugador");
    makeReadOnly(dir_.path() / "a.dat");
    // Held open without delete sharing: a sharing violation, and the file keeps its attribute.
    HANDLE h = CreateFileW((dir_.path() / "a.dat").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    Error busy = root_.removeFile("a.dat");
    CloseHandle(h);
    EXPECT_TRUE(isSharing(busy)) << busy.text();
    EXPECT_TRUE(isReadOnly(dir_.path() / "a.dat"));
    Error missing = root_.removeFile("nada.dat");
    EXPECT_TRUE(base::is(missing, base::errNotFound)) << missing.text();
}

// Windows refuses to replace a read-only file by a rename (Wine 8 does not,
// so there this shows only that nothing else changes).
TEST_F(FsWindows, RenameReplacesAReadOnlyTarget) {
    put(dir_.path() / "Vuro.exe.new", "lanzador 41");
    put(dir_.path() / "Vuro.exe", "lanzador 40");
    makeReadOnly(dir_.path() / "Vuro.exe");
    Error err = root_.rename("Vuro.exe.new", "Vuro.exe");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(slurp(dir_.path() / "Vuro.exe"), "lanzador 41");
    EXPECT_FALSE(fs::exists(dir_.path() / "Vuro.exe.new"));
    // The file the engine wrote, with its own attributes.
    EXPECT_FALSE(isReadOnly(dir_.path() / "Vuro.exe"));

    put(dir_.path() / "active.json", "{\"viejo\":1}");
    makeReadOnly(dir_.path() / "active.json");
    err = writeFileDurably(base::Context::background(), root_, "active.json", "{}");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(slurp(dir_.path() / "active.json"), "{}");
}

// A read-only file moves with its attribute: a backup put back is the player's file as it was.
TEST_F(FsWindows, MovesKeepTheReadOnlyAttribute) {
    put(dir_.path() / "config.ini", "[juego]");
    makeReadOnly(dir_.path() / "config.ini");
    fs::create_directories(dir_.path() / "b");
    Error err = root_.moveNoReplace("config.ini", "b/config.ini");
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(isReadOnly(dir_.path() / "b/config.ini"));
    put(dir_.path() / "config.ini", "[juego]\nnuevo=1");
    err = root_.rename("b/config.ini", "config.ini");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(slurp(dir_.path() / "config.ini"), "[juego]");
    EXPECT_TRUE(isReadOnly(dir_.path() / "config.ini"));
    // Onto a read-only name that exists, the move without replacing still refuses.
    put(dir_.path() / "otro.ini", "x");
    Error taken = root_.moveNoReplace("otro.ini", "config.ini");
    EXPECT_TRUE(base::is(taken, base::errExists)) << taken.text();
    EXPECT_EQ(slurp(dir_.path() / "config.ini"), "[juego]");
}

TEST_F(FsWindows, TheRootCannotBeRenamedWhileOpen) {
    fs::path moved = dir_.path().parent_path() / (dir_.path().filename().wstring() + L"-movida");
    BOOL ok = MoveFileExW(dir_.path().wstring().c_str(), moved.wstring().c_str(), 0);
    if (ok) MoveFileExW(moved.wstring().c_str(), dir_.path().wstring().c_str(), 0);
    EXPECT_FALSE(ok) << "the held root was renamed";
}

TEST_F(FsWindows, DeviceNamesAreOrdinaryNamesBeneathTheRoot) {
    // Names are resolved by the NT layer relative to the root, where "CON" and
    // "NUL" are file names like any other, not the console or the null device.
    for (const char* name : {"CON", "NUL"}) {
        SCOPED_TRACE(name);
        auto f = root_.createNew(name, 0600);
        ASSERT_TRUE(f) << f.error().text();
        ASSERT_FALSE(f->writeAll("dato"));
        auto info = f->info();
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->isRegular());
        ASSERT_FALSE(f->close());
        auto back = root_.openRead(name);
        ASSERT_TRUE(back);
        auto data = back->readUpTo(10);
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, "dato");
        ASSERT_FALSE(back->close());
        ASSERT_FALSE(root_.removeFile(name));
    }
}

// Reparse-point refusal driven by Windows attribute values, for the kinds of
// reparse point Wine cannot make.
TEST(FsWindowsInjected, ReparsePointsAreRefusedWherever) {
    const DWORD junction = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    const DWORD fileLink = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
    const DWORD folder = FILE_ATTRIBUTE_DIRECTORY;
    const DWORD file = FILE_ATTRIBUTE_ARCHIVE;

    // The folder chain up to the drive root.
    const fs::path game = L"C:\\Juegos\\Vuro";
    for (const fs::path& at : {fs::path(L"C:\\Juegos\\Vuro"), fs::path(L"C:\\Juegos"), fs::path(L"C:\\")}) {
        SCOPED_TRACE(base::pathText(at));
        std::vector<fs::path> asked;
        Error err = checkFolderChainWith(game, [&](const fs::path& p) -> base::Result<FileInfo> {
            asked.push_back(p);
            FileInfo info;
            applyWindowsAttributes(info, p == at ? junction : folder);
            return info;
        });
        EXPECT_TRUE(rejected(err)) << err.text();
        EXPECT_EQ(asked.back(), at);
    }
    std::vector<fs::path> asked;
    Error ok = checkFolderChainWith(game, [&](const fs::path& p) -> base::Result<FileInfo> {
        asked.push_back(p);
        FileInfo info;
        applyWindowsAttributes(info, folder);
        return info;
    });
    EXPECT_FALSE(ok) << ok.text();
    EXPECT_EQ(asked, (std::vector<fs::path>{L"C:\\Juegos\\Vuro", L"C:\\Juegos", L"C:\\"}));

    // A path beneath the root: a junction on the way or a link at the end.
    for (const char* at : {"quorin", "quorin/cfg", "quorin/cfg/config.ini"}) {
        SCOPED_TRACE(at);
        auto source = [&](std::string_view rel) -> base::Result<std::optional<FileInfo>> {
            FileInfo info;
            info.links = 1;
            bool last = rel == "quorin/cfg/config.ini";
            DWORD attrs = last ? file : folder;
            if (rel == at) attrs = last ? fileLink : junction;
            applyWindowsAttributes(info, attrs);
            return std::optional<FileInfo>(info);
        };
        DirCache cache;
        auto info = checkedStatWith("quorin/cfg/config.ini", &cache, source);
        ASSERT_FALSE(info);
        EXPECT_TRUE(rejected(info.error())) << info.error().text();
    }

    // An open file that is a reparse point fails the single-link check.
    FileInfo leased;
    leased.links = 1;
    applyWindowsAttributes(leased, fileLink);
    EXPECT_TRUE(rejected(checkSingleLink(leased, "Vuro.exe")));
}

TEST_F(FsWindows, SymbolicLinksWhereWineCanMakeThem) {
    put(dir_.path() / "real.txt", "dentro");
    fs::create_directories(dir_.path() / "carpeta");
    const fs::path link = dir_.path() / "enlace.txt";
    const fs::path dirLink = dir_.path() / "enlace-dir";
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    BOOL made = CreateSymbolicLinkW(link.wstring().c_str(), L"real.txt", kUnprivileged);
    BOOL madeDir =
        CreateSymbolicLinkW(dirLink.wstring().c_str(), L"carpeta", SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged);
    DWORD attrs = GetFileAttributesW(link.wstring().c_str());
    DWORD dirAttrs = GetFileAttributesW(dirLink.wstring().c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || dirAttrs == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "this Wine cannot make symbolic links: CreateSymbolicLinkW returned " << made << "/" << madeDir
                     << " and nothing exists at the link's name";
    }
    auto info = root_.info("enlace.txt");
    ASSERT_TRUE(info && *info);
    EXPECT_TRUE((*info)->isLinkOrReparse());
    auto rd = root_.openRead("enlace.txt");
    EXPECT_TRUE(!rd && rejected(rd.error()));
    auto through = root_.openRead("enlace-dir/x");
    EXPECT_TRUE(!through && rejected(through.error()));
    EXPECT_TRUE(rejected(root_.removeFile("enlace.txt")));
    EXPECT_TRUE(rejected(root_.moveNoReplace("enlace.txt", "movido.txt")));
    EXPECT_TRUE(rejected(root_.moveNoReplace("real.txt", "enlace-dir/x")));
    EXPECT_TRUE(base::is(root_.moveNoReplace("real.txt", "enlace.txt"), base::errExists));
    EXPECT_TRUE(rejected(writeFileDurably(base::Context::background(), root_, "enlace.txt", "x")));
    EXPECT_TRUE(rejected(checkFolderChain(dirLink)));
    EXPECT_EQ(slurp(dir_.path() / "real.txt"), "dentro");
}

TEST_F(FsWindows, JunctionsWhereWineCanMakeThem) {
    fs::create_directories(dir_.path() / "junction");
    fs::path outside = dir_.path().parent_path();
    HANDLE h = CreateFileW((dir_.path() / "junction").wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // REPARSE_DATA_BUFFER for a mount point: substitute name "\??\<target>", empty print name.
    std::wstring target = L"\\??\\" + outside.wstring();
    std::vector<std::uint8_t> buf(8 + 8 + (target.size() + 2) * sizeof(wchar_t));
    auto put16 = [&](std::size_t off, std::uint16_t v) { std::memcpy(buf.data() + off, &v, 2); };
    std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, 4);
    put16(4, static_cast<std::uint16_t>(buf.size() - 8));                          // data length
    put16(8, 0);                                                                   // substitute offset
    put16(10, static_cast<std::uint16_t>(target.size() * sizeof(wchar_t)));        // substitute length
    put16(12, static_cast<std::uint16_t>((target.size() + 1) * sizeof(wchar_t)));  // print offset
    put16(14, 0);                                                                  // print length
    std::memcpy(buf.data() + 16, target.data(), target.size() * sizeof(wchar_t));
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                              &returned, nullptr);
    DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok) GTEST_SKIP() << "this Wine cannot make junctions: FSCTL_SET_REPARSE_POINT failed with error " << code;

    auto info = root_.info("junction");
    ASSERT_TRUE(info && *info);
    EXPECT_TRUE((*info)->reparse);
    auto rd = root_.openRead("junction/x");
    EXPECT_TRUE(!rd && rejected(rd.error()));
    auto ls = root_.list("junction");
    EXPECT_TRUE(!ls && rejected(ls.error()));
    EXPECT_TRUE(rejected(checkFolderChain(dir_.path() / "junction")));
    auto opened = RootedDir::open(dir_.path() / "junction");
    EXPECT_TRUE(!opened && rejected(opened.error()));
    RemoveDirectoryW((dir_.path() / "junction").wstring().c_str());
}

}  // namespace
}  // namespace orvelplan
