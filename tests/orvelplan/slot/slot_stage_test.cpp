#include "orvelplan/slot/slot_stage.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/shared_errors.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/fake_http.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;

TEST(SlotStage, WorkerCount) {
    struct Case {
        int configured;
        std::size_t files;
        int want;
    };
    const Case cases[] = {{0, 100, 8}, {-3, 100, 1}, {20, 100, 8}, {5, 100, 5}, {0, 3, 3}, {8, 1, 1}};
    for (const auto& c : cases) EXPECT_EQ(stageWorkerCount(c.configured, c.files), c.want) << c.configured << "/" << c.files;
}

struct StageFixture {
    ::testsupport::TempDir dir{"vuro-stage"};
    std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
    Installer in;
    Manifest next;
    slotPlan plan;
    std::unordered_map<std::string_view, const File*> byPath;
    std::vector<std::string> phases;
    std::vector<std::string> faults;
    std::atomic<int> pulses{0};
    std::vector<std::array<std::int64_t, 4>> fileProgress;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;

    StageFixture(int files, std::size_t size) {
        std::vector<std::string> origins = {"https://cdn.example"};
        auto opened = OpenSlotInstaller(dir.path(), testPublic(), origins, [](std::string_view p) { return SafePath(p); });
        EXPECT_TRUE(opened);
        in = std::move(*opened);
        in.Options.HTTP = http;
        in.Options.retryDelay = [](int) { return std::chrono::nanoseconds(0); };
        in.Options.UpdatePhase = [this](std::string_view p) { phases.emplace_back(p); };
        in.Options.Fault = [this](std::string_view p) {
            faults.emplace_back(p);
            return base::Error();
        };
        in.Options.FileProgress = [this](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
            fileProgress.push_back({a, b, c, d});
        };
        in.Options.Progress = [this](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); };
        plan.id = std::string(32, '5');
        for (int i = 0; i < files; ++i) {
            std::string path = "data/f" + std::to_string(i) + ".dat";
            std::string body(size, static_cast<char>('a' + i % 26));
            File f{path, "https://cdn.example/" + path, static_cast<std::int64_t>(size), sha256Hex(body)};
            http->answers[f.url] = {200, body};
            next.files.push_back(f);
            plan.changes.push_back({path, "add", std::nullopt, assetOf(f), "", ""});
        }
        for (const File& f : next.files) byPath.emplace(f.path, &f);
    }
    base::Error stage(std::optional<std::string> source = std::nullopt) {
        return slotStage(in, plan, byPath, source, [this] { ++pulses; });
    }
};

TEST(SlotStage, StagesEveryNewFileAndRecordsFingerprints) {
    StageFixture f(20, 3000);
    f.in.Options.StageWorkers = 4;
    ASSERT_FALSE(f.stage());
    for (const auto& c : f.plan.changes) {
        EXPECT_FALSE(c.staged.empty()) << c.path;
        EXPECT_EQ(sha256Hex(f.dir.get(f.plan.stage(c.path))), c.next->sha256) << c.path;
    }
    EXPECT_EQ(f.phases, std::vector<std::string>{"stage"});
    EXPECT_EQ(f.faults, std::vector<std::string>{"disk-write"});
    ASSERT_FALSE(f.fileProgress.empty());
    EXPECT_EQ(f.fileProgress.front(), (std::array<std::int64_t, 4>{0, 20, 0, 60000}));
    EXPECT_EQ(f.fileProgress.back(), (std::array<std::int64_t, 4>{20, 20, 60000, 60000}));
    EXPECT_EQ(f.progress.back(), (std::pair<std::int64_t, std::int64_t>{60000, 60000}));
    for (std::size_t i = 1; i < f.fileProgress.size(); ++i) {
        EXPECT_GE(f.fileProgress[i][2], f.fileProgress[i - 1][2]);  // the byte count never goes back
    }
    EXPECT_GE(f.pulses.load(), 20);
}

TEST(SlotStage, OnlyDeletionsStageNothing) {
    StageFixture f(0, 0);
    f.plan.changes.push_back({"data/old.dat", "delete", slotAsset{std::string(64, 'a'), 1}, std::nullopt, "", ""});
    ASSERT_FALSE(f.stage());
    EXPECT_TRUE(f.phases.empty());
    EXPECT_TRUE(f.faults.empty());
    EXPECT_TRUE(f.http->requests.empty());
}

TEST(SlotStage, FirstFailureStopsTheRun) {
    StageFixture f(30, 100);
    f.in.Options.StageWorkers = 2;
    f.http->answers[f.next.files[3].url] = {404, "no"};
    base::Error err = f.stage();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("stage data/f3.dat: ", 0), 0u) << err.text();
    EXPECT_TRUE(err.is(base::errUpdateRejected));
    EXPECT_LT(f.http->requests.size(), 30u);  // the others stopped at their next file
}

TEST(SlotStage, RollbackCopiesFromBackupsNeverDownloads) {
    StageFixture f(3, 500);
    const std::string source(32, '9');
    for (const File& file : f.next.files) f.dir.put(".update/tx/" + source + "/b/" + file.path, f.http->answers[file.url].body);
    ASSERT_FALSE(f.stage(source));
    EXPECT_TRUE(f.http->requests.empty());
    for (const auto& c : f.plan.changes) EXPECT_FALSE(c.staged.empty());

    StageFixture g(3, 500);
    g.dir.put(".update/tx/" + source + "/b/data/f0.dat", g.http->answers[g.next.files[0].url].body);
    base::Error err = g.stage(source);  // the other two backups are missing
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errNotFound)) << err.text();
    EXPECT_TRUE(g.http->requests.empty());
}

TEST(SlotStage, CancelledContextEndsWithItsCause) {
    StageFixture f(5, 100);
    auto scope = base::withCancel(base::Context::background());
    base::Error why = base::Error::make("actualizacion sin progreso");
    scope.cancel(why);
    f.in.Context = scope.ctx;
    EXPECT_TRUE(f.stage().is(why));
}

TEST(SlotStage, DiscardLeftoverWork) {
    StageFixture f(0, 0);
    const std::string id(32, '3');
    f.dir.put(".update/tx/" + id + "/s/data/a.dat", "x");
    f.dir.put(".update/tx/" + id + "/s/data/deep/b.dat", "y");
    f.dir.put(".update/slot-work.json", "{\"schema\":2,\"id\":\"" + id + "\"}");
    ASSERT_FALSE(discardSlotWork(f.in));
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() / ".update/tx" / id));
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() / ".update/slot-work.json"));
    EXPECT_FALSE(discardSlotWork(f.in));  // nothing left: nothing to do

    // the committed rollback target is never discarded
    f.dir.put(".update/tx/" + id + "/plan.json", "{}");
    f.dir.put(".update/slot-work.json", "{\"schema\":2,\"id\":\"" + id + "\"}");
    f.dir.put(".update/slot-previous.json", "{\"schema\":2,\"id\":\"" + id + "\"}");
    EXPECT_TRUE(discardSlotWork(f.in).is(base::errUpdateRejected));
    EXPECT_TRUE(std::filesystem::exists(f.dir.path() / ".update/tx" / id / "plan.json"));
}

}  // namespace
}  // namespace orvelplan
