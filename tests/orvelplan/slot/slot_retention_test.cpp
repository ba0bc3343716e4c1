#include "orvelplan/slot/slot_retention.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/shared_errors.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

namespace fs = std::filesystem;

struct Retired {
    ::testsupport::TempDir dir{"vuro-retired"};
    Installer in;
    std::vector<std::string> points;
    Retired() {
        std::vector<std::string> origins;
        auto opened = OpenSlotInstaller(dir.path(), testing::testPublic(), origins, nullptr);
        EXPECT_TRUE(opened);
        in = std::move(*opened);
        in.Options.Fault = [this](std::string_view p) {
            points.emplace_back(p);
            return base::Error();
        };
    }
};

TEST(ReclaimRetired, DeletesEveryRetiredFolderFileByFile) {
    Retired r;
    const std::string a(32, 'a'), b(32, 'b');
    r.dir.put(".update/retired/" + a + "/plan.json", "{}");
    r.dir.put(".update/retired/" + a + "/b/Vuro.exe", "x");
    r.dir.put(".update/retired/" + b + "/s/data/deep/f.dat", "y");
    int pulses = 0;
    ASSERT_FALSE(reclaimRetired(r.in, [&] { ++pulses; }));
    EXPECT_TRUE(fs::is_empty(r.dir.path() / ".update/retired"));
    EXPECT_EQ(pulses, 3);
    std::sort(r.points.begin(), r.points.end());
    EXPECT_EQ(r.points, (std::vector<std::string>{"slot-retired-file:.update/retired/" + a + "/b/Vuro.exe",
                                                  "slot-retired-file:.update/retired/" + a + "/plan.json",
                                                  "slot-retired-file:.update/retired/" + b + "/s/data/deep/f.dat"}));
    EXPECT_FALSE(ReclaimRetired(r.in));  // nothing left
}

TEST(ReclaimRetired, Refusals) {
    {
        Retired r;
        EXPECT_FALSE(ReclaimRetired(r.in));  // no folder: nothing to do
    }
    {
        Retired r;
        r.dir.put(".update/retired/no-es-un-id/x", "x");
        EXPECT_TRUE(ReclaimRetired(r.in).is(base::errUpdateRejected));
        EXPECT_TRUE(fs::exists(r.dir.path() / ".update/retired/no-es-un-id/x"));
    }
    {
        Retired r;
        r.dir.put(".update/retired/" + std::string(32, 'c'), "un archivo, no una carpeta");
        EXPECT_TRUE(ReclaimRetired(r.in).is(base::errUpdateRejected));
    }
    {
        Retired r;
        r.dir.put(".update/retired", "archivo");
        EXPECT_TRUE(ReclaimRetired(r.in).is(base::errUpdateRejected));
    }
    {
        Retired r;  // a failing checkpoint stops the reclaim there
        r.dir.put(".update/retired/" + std::string(32, 'd') + "/a", "1");
        base::Error stop = base::Error::make("parada");
        r.in.Options.Fault = [&](std::string_view) { return stop; };
        EXPECT_TRUE(ReclaimRetired(r.in).is(stop));
    }
}

TEST(ReclaimHandover, DeletesHelperAndAsideCopiesAndHealthFiles) {
    Retired r;
    const std::string id(32, 'a'), token(32, 'b'), nonce = "0123456789abcdef";
    struct Entry {
        std::string name;  // inside .update
        bool removed;
    };
    const std::vector<Entry> entries = {
        {"helper-111-" + nonce + ".exe", true},
        {"helper-222-fedcba9876543210.exe", true},
        {"helper-4242-" + nonce + ".exe", false},  // this process's own: it may be starting it
        {"aside-" + id + "-" + nonce + ".exe", true},
        {"health-" + token, true},
        {"health-" + token + ".abort", true},
        {"health-" + token + ".helper", true},
        {"health-" + token + ".tmp", true},
        {"health-" + token + ".abort.tmp", true},
        // not the hand-over's
        {"helper-x-" + nonce + ".exe", false},
        {"helper-111-" + nonce + ".exe.part", false},
        {"helper-112-0123456789ABCDEF.exe", false},  // no other file has this name in any letter case
        {"aside-" + id + ".exe", false},
        {"health-" + std::string(31, 'b'), false},
        {"health-" + token + ".otro", false},
        {"install.lock", false},
        {"active.json", false},
    };
    for (const Entry& e : entries) r.dir.put(".update/" + e.name, "x");
    r.dir.put(".update/helper-333-" + nonce + ".exe/dentro", "una carpeta con nombre de copia");

    ASSERT_FALSE(reclaimHandoverFiles(r.in, 4242));
    for (const Entry& e : entries) EXPECT_EQ(fs::exists(r.dir.path() / ".update" / e.name), !e.removed) << e.name;
    EXPECT_TRUE(fs::exists(r.dir.path() / (".update/helper-333-" + nonce + ".exe/dentro")));
    EXPECT_TRUE(r.points.empty());
}

TEST(ReclaimHandover, StopsWhenItsContextEnds) {
    Retired r;
    r.dir.put(".update/helper-1-0123456789abcdef.exe", "x");
    base::CancelScope scope = base::withCancel(base::Context::background());
    scope.cancel();
    r.in.Context = scope.ctx;
    EXPECT_TRUE(reclaimHandoverFiles(r.in, 0).is(base::errCanceled));
    EXPECT_TRUE(fs::exists(r.dir.path() / ".update/helper-1-0123456789abcdef.exe"));
}

}  // namespace
}  // namespace orvelplan
