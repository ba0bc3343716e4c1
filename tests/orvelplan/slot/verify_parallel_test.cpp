// The active tree verified by several hashing workers gives what the walk
// one file after another gives: the same result text, counters, cache and
// progress reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using base::errUpdateRejected;
namespace fs = std::filesystem;

using Report = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// Bytes that differ from file to file, so no two files share a digest by accident.
std::string body(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// 40 files in a few folders: a large one first, then small and middling ones.
std::vector<std::pair<std::string, std::string>> sampleFiles() {
    std::vector<std::pair<std::string, std::string>> files;
    files.emplace_back("data/big.pak", body(std::size_t{3} << 20, 1));
    for (unsigned i = 0; i < 39; ++i) {
        const std::size_t size = i % 7 == 0 ? 0 : (i % 5 == 0 ? 300000 + i : 100 + 37 * i);
        files.emplace_back("data/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".dat", body(size, i + 2));
    }
    files.emplace_back("Vuro.exe", body(5000, 99));
    return files;
}

// An installation folder opened as a slot store, with its catalog.
struct Tree {
    ::testsupport::TempDir dir{"vuro-verify-par"};
    Installer in;
    Manifest catalog;
    std::vector<Report> progress;

    explicit Tree(const std::vector<std::pair<std::string, std::string>>& files = sampleFiles()) {
        std::vector<std::string> origins = {"https://cdn.example"};
        auto opened =
            OpenSlotInstaller(dir.path(), testPublic(), origins, [](std::string_view p) { return SafePath(p); });
        EXPECT_TRUE(opened) << opened.error().text();
        in = std::move(*opened);
        in.Options.FileProgress = [this](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
            progress.emplace_back(a, b, c, d);
        };
        catalog = sampleManifest();
        catalog.files.clear();
        for (const auto& [path, text] : files) {
            dir.put(path, text);
            catalog.files.push_back(
                {path, "https://cdn.example/" + path, static_cast<std::int64_t>(text.size()), sha256Hex(text)});
        }
    }
    // New bytes at path as a new file.
    void replace(const std::string& path, const std::string& text) {
        dir.put(path + ".new", text);
        fs::rename(dir.path() / (path + ".new"), dir.path() / path);
    }
    std::int64_t size(std::size_t i) const { return catalog.files[i].size; }
};

// Everything one verification leaves behind.
struct Outcome {
    std::string text;
    std::size_t causes = 0;
    InstallerCounters counters;
    std::map<std::string, measurement> entries;
    bool dirty = false;
    std::vector<Report> progress;
};

Outcome verifyWith(Tree& t, int workers, measurementCache cache) {
    t.progress.clear();
    t.in.Options.VerifyWorkers = workers;
    t.in.Counters = InstallerCounters{7, 3, 99, 99};  // earlier counts: the byte and hit counts go on from them
    base::Error err = slotVerifyTree(t.in, cache, t.catalog);
    return Outcome{err.text(), err ? err.causes().size() : 0, t.in.Counters, cache.entries, cache.dirty, t.progress};
}

void expectSame(const Outcome& one, const Outcome& many, const std::string& name) {
    EXPECT_EQ(many.text, one.text) << name;
    EXPECT_EQ(many.causes, one.causes) << name;
    EXPECT_EQ(many.counters, one.counters) << name;
    EXPECT_EQ(many.entries, one.entries) << name;
    EXPECT_EQ(many.dirty, one.dirty) << name;
    EXPECT_EQ(many.progress, one.progress) << name;
}

TEST(SlotVerifyWorkers, Count) {
    const int cores = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    struct Case {
        int configured;
        std::size_t files;
        int want;
    };
    const std::vector<Case> cases = {
        {0, 1000, cores}, {0, 2, std::min(cores, 2)},
        {-3, 1000, 1},    {1, 1000, 1},
        {3, 1000, 3},     {20, 1000, 8},
        {8, 3, 3},        {5, 0, 1},
        {0, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slotVerifyWorkerCount(c.configured, c.files), c.want) << c.configured << " " << c.files;
    }
}

TEST(SlotVerifyParallel, SameOutcomeWithOneWorkerAndWithMany) {
    struct Case {
        const char* name;
        bool full;
        std::function<void(Tree&, measurementCache&)> setUp;  // after a first pass filled the cache
    };
    const std::vector<Case> cases = {
        {"intact, cache cold", false, [](Tree&, measurementCache& c) { c = {}; }},
        {"intact, cache warm", false, [](Tree&, measurementCache&) {}},
        {"intact, full", true, [](Tree&, measurementCache&) {}},
        {"some touched, some trusted", false,
         [](Tree& t, measurementCache& c) {
             for (std::size_t i : {0u, 9u, 23u}) t.replace(t.catalog.files[i].path, t.dir.get(t.catalog.files[i].path));
             for (std::size_t i : {4u, 23u, 31u}) c.entries["./" + t.catalog.files[i].path].trusted = true;
         }},
        {"damaged, first failure", false,
         [](Tree& t, measurementCache&) {
             t.replace("data/big.pak", body(std::size_t{3} << 20, 77));
             fs::remove(t.dir.path() / t.catalog.files[12].path);
             t.replace(t.catalog.files[30].path, "x");
         }},
        {"damaged, full", true,
         [](Tree& t, measurementCache& c) {
             t.replace("data/big.pak", body(std::size_t{3} << 20, 77));
             fs::remove(t.dir.path() / t.catalog.files[12].path);
             t.replace(t.catalog.files[30].path, "x");
             fs::remove(t.dir.path() / "Vuro.exe");
             fs::create_directories(t.dir.path() / "Vuro.exe");
             c.entries["./" + t.catalog.files[5].path].trusted = true;
         }},
        {"damaged late, first failure", false,
         [](Tree& t, measurementCache&) { t.replace(t.catalog.files[38].path, body(5, 1)); }},
    };
    for (const auto& c : cases) {
        Tree t;
        measurementCache cache;
        t.in.Options.VerifyWorkers = 1;
        ASSERT_FALSE(slotVerifyTree(t.in, cache, t.catalog)) << c.name;
        c.setUp(t, cache);
        t.in.Options.FullVerification = c.full;
        const Outcome one = verifyWith(t, 1, cache);
        for (int workers : {2, 8}) {
            expectSame(one, verifyWith(t, workers, cache), std::string(c.name) + " with " + std::to_string(workers));
        }
    }
}

TEST(SlotVerifyParallel, FailuresComeInCatalogOrder) {
    Tree t;
    measurementCache cache;
    // The large first file is still being hashed when the small ones after it have failed.
    t.replace("data/big.pak", body(std::size_t{3} << 20, 77));
    t.replace(t.catalog.files[3].path, "otro");
    fs::remove(t.dir.path() / t.catalog.files[20].path);
    t.in.Options.FullVerification = true;
    t.in.Options.VerifyWorkers = 8;
    base::Error err = slotVerifyTree(t.in, cache, t.catalog);
    EXPECT_EQ(err.text(),
              "inventario activo data/big.pak: actualizacion rechazada\n"
              "inventario activo " +
                  t.catalog.files[3].path + ": actualizacion rechazada\n" + "inventario activo " +
                  t.catalog.files[20].path + ": actualizacion rechazada");
    EXPECT_TRUE(err.is(errUpdateRejected));
    EXPECT_EQ(t.in.Counters.VerifiedFiles, 38);
    EXPECT_EQ(cache.entries.size(), 38u);
    EXPECT_EQ(cache.find("./data/big.pak"), nullptr);

    // Without full verification the first of them is the answer, whichever worker saw one first.
    Tree u;
    measurementCache fresh;
    u.replace("data/big.pak", body(std::size_t{3} << 20, 77));
    u.replace(u.catalog.files[3].path, "otro");
    u.in.Options.VerifyWorkers = 8;
    err = slotVerifyTree(u.in, fresh, u.catalog);
    EXPECT_EQ(err.text(), "inventario activo data/big.pak: actualizacion rechazada");
    EXPECT_EQ(u.in.Counters.VerifiedFiles, 0);
    EXPECT_EQ(u.in.Counters.HashBytes, u.size(0));
    EXPECT_TRUE(fresh.entries.empty());
    ASSERT_FALSE(u.progress.empty());
    EXPECT_EQ(u.progress.back(), Report(0, 41, 0, 0));
}

TEST(SlotVerifyParallel, ProgressComesFromTheCallerOneReportAtATimeUpToTheTotal) {
    Tree t;
    measurementCache cache;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> inside{0};
    bool overlapped = false, otherThread = false;
    t.in.Options.FileProgress = [&](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        if (std::this_thread::get_id() != caller) otherThread = true;
        t.progress.emplace_back(a, b, c, d);
        inside.fetch_sub(1);
    };
    t.in.Options.FullVerification = true;
    t.in.Options.VerifyWorkers = 8;
    ASSERT_FALSE(slotVerifyTree(t.in, cache, t.catalog));
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(otherThread);
    ASSERT_EQ(t.progress.size(), 42u);
    for (std::size_t i = 0; i < t.progress.size(); ++i) {
        EXPECT_EQ(t.progress[i], Report(static_cast<std::int64_t>(i), 41, 0, 0)) << i;
    }
}

TEST(SlotVerifyParallel, CancelledMidwayGivesTheCauseAndWhatWasTakenBefore) {
    static const base::Error stop = base::Error::make("parada de prueba");
    for (bool full : {false, true}) {
        const std::string name = full ? "full" : "cold cache";
        Tree t;
        measurementCache cache;
        t.in.Options.VerifyWorkers = 1;
        ASSERT_FALSE(slotVerifyTree(t.in, cache, t.catalog));
        t.replace(t.catalog.files[25].path, "cambiado");  // a failure the walk never reaches
        if (!full) cache = {};
        t.in.Options.FullVerification = full;
        std::int64_t bytes = 0;
        for (std::size_t i = 0; i < 5; ++i) bytes += t.size(i);

        std::vector<Outcome> outcomes;
        for (int workers : {1, 8}) {
            auto scope = base::withCancel(base::Context::background());
            t.in.Context = scope.ctx;
            t.in.Options.FileProgress = [&](std::int64_t done, std::int64_t b, std::int64_t c, std::int64_t d) {
                t.progress.emplace_back(done, b, c, d);
                if (done == 5) scope.cancel(stop);
            };
            Outcome o = verifyWith(t, workers, cache);
            EXPECT_EQ(o.text, "parada de prueba") << name << " " << workers;
            ASSERT_FALSE(o.progress.empty()) << name;
            EXPECT_EQ(o.progress.back(), Report(5, 41, 0, 0)) << name << " " << workers;
            EXPECT_EQ(o.counters, (InstallerCounters{7 + bytes, 3, 0, 5})) << name << " " << workers;
            // Files being hashed when the context ended leave their measurements alone.
            EXPECT_EQ(o.entries.size(), full ? 41u : 5u) << name << " " << workers;
            outcomes.push_back(std::move(o));
        }
        expectSame(outcomes[0], outcomes[1], name);
    }
}

TEST(SlotVerifyParallel, RepeatedPathIsCheckedAsTheSerialWalkChecksIt) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"data/a.dat", "uno"}, {"data/b.dat", "dos"}, {"data/a.dat", "uno"}, {"data/c.dat", "tres"}};
    Tree t(files);
    const Outcome one = verifyWith(t, 1, {});
    EXPECT_EQ(one.counters.CacheHits, 4);  // the second a.dat from the first one's measurement
    expectSame(one, verifyWith(t, 8, {}), "repeated path");
}

}  // namespace
}  // namespace orvelplan
