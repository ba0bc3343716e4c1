// Linux only: the statx mapping against plain stat, and the items a Linux
// folder can hold that Windows folders cannot (symbolic links, FIFOs).
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "orvelplan/catalog/crypto.h"
#include "orvelplan/measure/fingerprint.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;
using ::testsupport::TempDir;

// The same conversion written out once more: seconds from 1601 to 1970 plus
// the Unix time, in 100 ns steps.
std::int64_t since1601(const timespec& ts) {
    return (static_cast<std::int64_t>(ts.tv_sec) + 11644473600LL) * 10000000 + ts.tv_nsec / 100;
}

std::string fromStat(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return "<stat>";
    // glibc's dev_t is the kernel's 32-bit encoding for every device number Linux makes.
    return fingerprint(static_cast<std::uint32_t>(st.st_dev), st.st_ino, static_cast<std::uint64_t>(st.st_size),
                       since1601(st.st_mtim), since1601(st.st_ctim));
}

class FingerprintPosix : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = RootedDir::open(dir_.path());
        ASSERT_TRUE(r) << r.error().text();
        root_ = std::move(*r);
    }
    std::string opened(const std::string& rel) {
        auto f = root_.openRead(rel);
        return f ? fileFingerprint(*f) : "<no abre>";
    }
    TempDir dir_;
    RootedDir root_;
    base::Context ctx_ = base::Context::background();
};

TEST_F(FingerprintPosix, StatxGivesWhatStatGives) {
    dir_.put("a.dat", "abc");
    dir_.put("antiguo.dat", "viejo");
    // Before 1970: a negative Unix time, still positive since 1601.
    const timeval old[2] = {{-315619200, 250000}, {-315619200, 250000}};  // 1960-01-01
    ASSERT_EQ(::utimes((dir_.path() / "antiguo.dat").c_str(), old), 0);
    for (const char* name : {"a.dat", "antiguo.dat"}) {
        EXPECT_EQ(opened(name), fromStat(dir_.path() / name)) << name;
    }
    auto listed = directoryFingerprints(ctx_, root_, ".");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at("antiguo.dat").fingerprint, fromStat(dir_.path() / "antiguo.dat"));
    // 1960-01-01 00:00:00.25 is 0x1927b549e63e5a0 times 100 ns after 1601-01-01.
    EXPECT_NE(opened("antiguo.dat").find(":1927b549e63e5a0:"), std::string::npos) << opened("antiguo.dat");
}

TEST_F(FingerprintPosix, ListingLeavesOutLinksAndSpecialFiles) {
    dir_.put("real.dat", "r");
    dir_.put("sub/x.dat", "x");
    fs::create_symlink("real.dat", dir_.path() / "enlace.dat");
    fs::create_symlink("sub", dir_.path() / "enlace-carpeta");
    ASSERT_EQ(::mkfifo((dir_.path() / "tuberia").c_str(), 0600), 0);
    auto listed = directoryFingerprints(ctx_, root_, ".");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(listed->contains("real.dat"));
    EXPECT_FALSE(directoryFingerprints(ctx_, root_, "enlace-carpeta")) << "a folder reached through a link";
}

TEST_F(FingerprintPosix, MatchFileRefusesLinksAndSpecialFiles) {
    auto in = OpenSlotInstaller(dir_.path(), testing::testPublic(), {}, [](std::string_view p) { return SafePath(p); });
    ASSERT_TRUE(in) << in.error().text();
    dir_.put("real.dat", "r");
    dir_.put("sub/x.dat", "x");
    fs::create_symlink("real.dat", dir_.path() / "enlace.dat");
    fs::create_symlink("sub", dir_.path() / "enlace-carpeta");
    ASSERT_EQ(::mkfifo((dir_.path() / "tuberia").c_str(), 0600), 0);
    const File r{"real.dat", "https://cdn.example/real.dat", 1, sha256Hex("r")};
    const File x{"sub/x.dat", "https://cdn.example/x.dat", 1, sha256Hex("x")};
    const File empty{"tuberia", "https://cdn.example/t", 0, sha256Hex("")};
    measurementCache cache;
    DirCache folders;
    EXPECT_TRUE(matchFile(*in, "./real.dat", &folders, &cache, r));
    EXPECT_FALSE(matchFile(*in, "./enlace.dat", &folders, &cache, r));
    EXPECT_FALSE(matchFile(*in, "./enlace-carpeta/x.dat", &folders, &cache, x));
    EXPECT_FALSE(matchFile(*in, "./tuberia", &folders, &cache, empty));
    EXPECT_EQ(cache.entries.size(), 1u);
    // The letter case of the catalog must be the name's on a case-sensitive file system.
    measurementPass pass = beginMeasurementPass(*in);
    EXPECT_FALSE(matchInPass(*in, "./REAL.dat", pass, &cache, r));
}

}  // namespace
}  // namespace orvelplan
