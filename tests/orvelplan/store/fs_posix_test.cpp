// Linux only: symbolic links, which the portable tests cannot make, and the
// component walk used where openat2 is missing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "base/format.h"
#include "base/shared_errors.h"
#include "orvelplan/store/fs.h"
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

std::string resolverName(const ::testing::TestParamInfo<Resolver>& info) {
    return info.param == Resolver::automatic ? "openat2" : "walk";
}

// root/
//   real/f            "dentro"
//   mid -> real       a link in the middle of "mid/f"
//   out -> <outside>  a link that leaves the root ("out/secreto")
//   end -> real/f     a link at the end
//   enddir -> real    a link to a folder at the end
//   dangling -> nada
// outside/secreto     "fuera"
class FsPosixLinks : public ::testing::TestWithParam<Resolver> {
protected:
    void SetUp() override {
        top_ = tmp_.path();
        fs::create_directories(top_ / "root" / "real");
        fs::create_directories(top_ / "outside");
        put(top_ / "root" / "real" / "f", "dentro");
        put(top_ / "outside" / "secreto", "fuera");
        fs::create_directory_symlink("real", top_ / "root" / "mid");
        fs::create_directory_symlink(top_ / "outside", top_ / "root" / "out");
        fs::create_symlink("real/f", top_ / "root" / "end");
        fs::create_directory_symlink("real", top_ / "root" / "enddir");
        fs::create_symlink("nada", top_ / "root" / "dangling");
        auto r = RootedDir::open(top_ / "root", GetParam());
        ASSERT_TRUE(r) << r.error().text();
        root_ = std::move(*r);
    }
    void TearDown() override {
        // Nothing outside the root and nothing behind a link changed.
        EXPECT_EQ(slurp(top_ / "outside" / "secreto"), "fuera");
        EXPECT_EQ(slurp(top_ / "root" / "real" / "f"), "dentro");
        EXPECT_EQ(std::distance(fs::directory_iterator(top_ / "outside"), fs::directory_iterator()), 1);
        EXPECT_TRUE(fs::is_symlink(top_ / "root" / "end"));
    }

    TempDir tmp_;
    fs::path top_;
    RootedDir root_;
};

INSTANTIATE_TEST_SUITE_P(Fs, FsPosixLinks, ::testing::Values(Resolver::automatic, Resolver::walk), resolverName);

TEST_P(FsPosixLinks, LinkInTheMiddleIsRefusedByEveryOperation) {
    for (const char* dir : {"mid", "out", "dangling"}) {
        std::string p = base::format("%s/f", dir);
        std::string q = base::format("%s/secreto", dir);
        SCOPED_TRACE(p);
        auto info = root_.info(p);
        EXPECT_TRUE(!info && rejected(info.error()));
        DirCache cache;
        auto cs = checkedStat(root_, p, &cache);
        EXPECT_TRUE(!cs && rejected(cs.error()));
        for (const auto& rel : {p, q}) {
            auto rd = root_.openRead(rel);
            EXPECT_TRUE(!rd && rejected(rd.error())) << rel;
            auto wr = root_.openWrite(rel);
            EXPECT_TRUE(!wr && rejected(wr.error())) << rel;
        }
        auto cr = root_.createNew(base::format("%s/nuevo", dir), 0600);
        EXPECT_TRUE(!cr && rejected(cr.error()));
        EXPECT_TRUE(rejected(root_.mkdir(base::format("%s/d", dir))));
        EXPECT_TRUE(rejected(root_.mkdirAll(base::format("%s/d/e", dir))));
        EXPECT_TRUE(rejected(root_.removeFile(q)));
        EXPECT_TRUE(rejected(root_.removeDir(base::format("%s/d", dir))));
        EXPECT_TRUE(rejected(root_.rename(q, "robado")));
        EXPECT_TRUE(rejected(root_.rename("real/f", base::format("%s/f", dir))));
        auto ls = root_.list(dir);
        EXPECT_TRUE(!ls && rejected(ls.error()));
        EXPECT_TRUE(rejected(root_.syncFolder(dir)));
    }
    EXPECT_FALSE(fs::exists(top_ / "root" / "robado"));
}

TEST_P(FsPosixLinks, LinkAtTheEndIsNeverFollowed) {
    // info is lstat: it describes the link itself.
    auto info = root_.info("end");
    ASSERT_TRUE(info && *info) << (info ? "" : info.error().text());
    EXPECT_EQ((*info)->kind, FileKind::symlink);
    EXPECT_TRUE((*info)->isLinkOrReparse());

    for (const char* end : {"end", "enddir", "dangling", "out"}) {
        SCOPED_TRACE(end);
        DirCache cache;
        auto cs = checkedStat(root_, end, &cache);
        EXPECT_TRUE(!cs && rejected(cs.error()));
        auto rd = root_.openRead(end);
        EXPECT_TRUE(!rd && rejected(rd.error()));
        auto wr = root_.openWrite(end);
        EXPECT_TRUE(!wr && rejected(wr.error()));
        // The name is taken by the link; creating never writes through it.
        auto cr = root_.createNew(end, 0600);
        EXPECT_TRUE(!cr && base::is(cr.error(), base::errExists));
        EXPECT_TRUE(base::is(root_.mkdir(end), base::errExists));
        EXPECT_TRUE(rejected(root_.mkdirAll(end)));
        EXPECT_TRUE(rejected(root_.removeFile(end)));
        EXPECT_TRUE(rejected(root_.removeDir(end)));
        EXPECT_TRUE(rejected(root_.rename(end, "movido")));
        auto ls = root_.list(end);
        EXPECT_TRUE(!ls && rejected(ls.error()));
        EXPECT_TRUE(rejected(root_.syncFolder(end)));
    }
    EXPECT_FALSE(fs::exists(top_ / "root" / "movido"));
}

TEST_P(FsPosixLinks, RenameRefusesToReplaceALink) {
    put(top_ / "root" / "nuevo", "x");
    EXPECT_TRUE(rejected(root_.rename("nuevo", "end")));
    EXPECT_TRUE(rejected(root_.rename("nuevo", "out")));
    EXPECT_TRUE(fs::exists(top_ / "root" / "nuevo"));
}

TEST_P(FsPosixLinks, MoveNoReplaceNeitherMovesNorReplacesALink) {
    put(top_ / "root" / "nuevo", "x");
    struct Case {
        const char* from;
        const char* to;
        bool refused;  // errUpdateRejected; otherwise errExists
    };
    const Case cases[] = {
        {"end", "movido", true},       // a link at the source is never moved
        {"mid/f", "movido", true},     // nor reached through one
        {"nuevo", "mid/g", true},      // nor is a link on the way to the target followed
        {"nuevo", "out/g", true},      // which would leave the root
        {"nuevo", "end", false},       // a link at the target is a taken name
        {"nuevo", "dangling", false},  // even one pointing nowhere
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::format("%s -> %s", c.from, c.to));
        Error err = root_.moveNoReplace(c.from, c.to);
        if (c.refused) {
            EXPECT_TRUE(rejected(err)) << err.text();
        } else {
            EXPECT_TRUE(base::is(err, base::errExists)) << err.text();
        }
    }
    EXPECT_EQ(slurp(top_ / "root" / "nuevo"), "x");
    EXPECT_TRUE(fs::is_symlink(top_ / "root" / "dangling"));
    EXPECT_FALSE(fs::exists(top_ / "root" / "movido"));
    EXPECT_FALSE(fs::exists(top_ / "root" / "real" / "g"));
}

TEST_P(FsPosixLinks, WriteFileDurablyRefusesALinkAtTheTarget) {
    const auto ctx = base::Context::background();
    for (const char* rel : {"end", "mid/f", "out/secreto", "dangling"}) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(rejected(writeFileDurably(ctx, root_, rel, "cambiado")));
    }
    EXPECT_FALSE(fs::exists(top_ / "root" / "end.tmp"));
    EXPECT_FALSE(fs::exists(top_ / "root" / "real" / "f.tmp"));
}

TEST_P(FsPosixLinks, ListingShowsLinksAsLinks) {
    auto entries = root_.list(".");
    ASSERT_TRUE(entries) << entries.error().text();
    int links = 0;
    for (const auto& e : *entries) {
        if (e.info.kind == FileKind::symlink) ++links;
    }
    EXPECT_EQ(links, 5);
}

TEST(FsPosix, LinkedRootAndLinkedAncestorsAreRefused) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "real" / "juego");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "atajo");

    for (Resolver r : {Resolver::automatic, Resolver::walk}) {
        auto root = RootedDir::open(tmp.path() / "atajo", r);
        ASSERT_FALSE(root);
        EXPECT_TRUE(rejected(root.error())) << root.error().text();
    }
    EXPECT_TRUE(rejected(checkFolderChain(tmp.path() / "atajo")));
    EXPECT_TRUE(rejected(checkFolderChain(tmp.path() / "atajo" / "juego")));
    Error plain = checkFolderChain(tmp.path() / "real" / "juego");
    EXPECT_FALSE(plain) << plain.text();

    auto info = pathInfo(tmp.path() / "atajo");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, FileKind::symlink);
}

TEST(FsPosix, CreatedItemsHaveTheirPermissionBits) {
    TempDir tmp;
    auto root = RootedDir::open(tmp.path());
    ASSERT_TRUE(root);
    auto f = root->createNew("estado.json.tmp", 0600);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_FALSE(root->mkdir(".update"));
    struct stat st;
    ASSERT_EQ(::stat((tmp.path() / "estado.json.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((tmp.path() / ".update").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FsPosix, APlantedFifoDoesNotHangAnOpen) {
    TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp.path() / "tubo").c_str(), 0600), 0);
    auto root = RootedDir::open(tmp.path());
    ASSERT_TRUE(root);
    auto info = root->info("tubo");
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->kind, FileKind::other);
    auto f = root->openRead("tubo");  // would block without a writer if opened plainly
    ASSERT_TRUE(f) << f.error().text();
    auto byHandle = f->info();
    ASSERT_TRUE(byHandle);
    EXPECT_EQ(byHandle->kind, FileKind::other);
}

// What a lease can and cannot promise on Linux.
TEST(FsPosix, LeaseKeepsTheInodeButNotWritersOut) {
    TempDir tmp;
    put(tmp.path() / "Vuro.exe", "viejo");
    put(tmp.path() / "Vuro.exe.new", "nuevo");
    auto root = RootedDir::open(tmp.path());
    ASSERT_TRUE(root);
    auto f = root->openRead("Vuro.exe");
    ASSERT_TRUE(f);
    auto lease = leaseFile(*f);
    ASSERT_TRUE(lease) << lease.error().text();
    ASSERT_FALSE(f->close());

    ASSERT_FALSE(root->rename("Vuro.exe.new", "Vuro.exe"));
    auto old = lease->readUpTo(100);
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, "viejo") << "the lease follows the file, not the name";

    // No sharing modes: a writer still gets in while the lease is open.
    auto writer = root->openWrite("Vuro.exe");
    EXPECT_TRUE(writer) << (writer ? "" : writer.error().text());
}

TEST(FsPosix, LeaseOfAWriteOnlyHandleReadsTheFile) {
    TempDir tmp;
    auto root = RootedDir::open(tmp.path());
    ASSERT_TRUE(root);
    auto f = root->createNew("b.tmp", 0600);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->writeAll("escrito"));
    auto lease = leaseFile(*f);
    ASSERT_TRUE(lease) << lease.error().text();
    auto data = lease->readUpTo(100);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "escrito");
}

TEST(FsPosix, ChangeTimesAreFileTimesSince1601) {
    TempDir tmp;
    put(tmp.path() / "f", "x");
    auto info = pathInfo(tmp.path() / "f");
    ASSERT_TRUE(info);
    struct stat st;
    ASSERT_EQ(::stat((tmp.path() / "f").c_str(), &st), 0);
    constexpr std::int64_t kUnixEpoch = 116444736000000000;
    EXPECT_EQ(info->changeTime,
              static_cast<std::int64_t>(st.st_ctim.tv_sec) * 10000000 + st.st_ctim.tv_nsec / 100 + kUnixEpoch);
    EXPECT_EQ(info->modifyTime,
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100 + kUnixEpoch);
    EXPECT_EQ(info->fileId, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(info->volume, static_cast<std::uint64_t>(st.st_dev));
}

}  // namespace
}  // namespace orvelplan
