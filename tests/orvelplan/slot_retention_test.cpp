#include "orvelplan/slot_retention.h"

#include <gtest/gtest.h>

#include "base/shared_errors.h"
#include "catalog_fixture.h"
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

}  // namespace
}  // namespace orvelplan
