#include "orvelplan/slot/verify_release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/measure/measurements.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/orvelplan/fake_http.h"
#include "tests/orvelplan/game_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using base::errUpdateRejected;
namespace fs = std::filesystem;

const std::string kReleaseURL = "https://cdn.example/.release.json";

// A game folder with a release installed and an origin in memory.
struct Installed : GameFolder {
    std::vector<std::string> phases;

    Installed() : GameFolder("vuro-verify") {
        in.Options.UpdatePhase = [this](std::string_view p) { phases.emplace_back(p); };
    }
    base::Error verify(const Anchor& a, std::string_view release = ".") {
        return VerifyRelease(in, release, a.sequence, a.digest);
    }
    measurementCache saved() { return loadMeasurements(in, store::kMeasurements, "."); }
};

const std::vector<std::pair<std::string, std::string>> kV40 = {
    {"Vuro.exe", "lanzador 40"}, {"quorin/config.ini", "[juego]\n"}, {"data/old.dat", "viejo"}};

void replaceFile(Installed& g, const std::string& path, const std::string& text) {
    g.dir.put(path + ".new", text);
    fs::rename(g.dir.path() / (path + ".new"), g.dir.path() / path);
}

TEST(VerifyRelease, InstalledReleasePassesAndIsRememberedForTheNextStart) {
    Installed g;
    Anchor a = g.activate(g.release(40, kV40), kV40);
    ASSERT_FALSE(g.verify(a));
    EXPECT_EQ(g.phases, std::vector<std::string>{"verificacion"});
    EXPECT_EQ(g.in.Counters.VerifiedFiles, 3);
    EXPECT_GT(g.in.Counters.HashBytes, 0);
    EXPECT_EQ(g.saved().entries.size(), 3u);

    g.in.Counters.HashBytes = 0;
    g.in.Counters.CacheHits = 0;
    ASSERT_FALSE(g.verify(a));
    EXPECT_EQ(g.in.Counters.HashBytes, 0);
    EXPECT_EQ(g.in.Counters.CacheHits, 3);
    EXPECT_EQ(g.in.Counters.VerifiedFiles, 3);
}

TEST(VerifyRelease, DamagedReleaseIsRefusedAndItsCacheLeftAlone) {
    Installed g;
    Anchor a = g.activate(g.release(40, kV40), kV40);
    ASSERT_FALSE(g.verify(a));
    const std::string before = g.dir.get(std::string(store::kMeasurements));
    replaceFile(g, "data/old.dat", "VIEJO");
    base::Error err = g.verify(a);
    EXPECT_EQ(err.text(), "inventario activo data/old.dat: actualizacion rechazada");
    EXPECT_TRUE(err.is(errUpdateRejected));
    EXPECT_EQ(g.dir.get(std::string(store::kMeasurements)), before);
}

TEST(VerifyRelease, FullVerificationSavesWhatPassedEvenWhenItFails) {
    Installed g;
    Anchor a = g.activate(g.release(40, kV40), kV40);
    ASSERT_FALSE(g.verify(a));
    replaceFile(g, "quorin/config.ini", "[jxego]\n");
    fs::remove(g.dir.path() / "data/old.dat");
    g.in.Options.FullVerification = true;
    g.in.Counters.CacheHits = 0;
    base::Error err = g.verify(a);
    EXPECT_EQ(err.text(),
              "inventario activo quorin/config.ini: actualizacion rechazada\n"
              "inventario activo data/old.dat: actualizacion rechazada");
    EXPECT_EQ(g.in.Counters.CacheHits, 0);
    measurementCache saved = g.saved();
    EXPECT_EQ(saved.entries.size(), 1u);
    EXPECT_NE(saved.find("./Vuro.exe"), nullptr);
}

TEST(VerifyRelease, SlotVerifyReturnsTheCatalogBesideTheResult) {
    Installed g;
    Manifest m = g.release(40, kV40);
    Anchor a = g.activate(m, kV40);
    replaceFile(g, "Vuro.exe", "lanzador 41");
    slotVerified out = slotVerify(g.in, Active{".", a});
    EXPECT_EQ(out.err.text(), "inventario activo Vuro.exe: actualizacion rechazada");
    EXPECT_EQ(out.catalog, m);
}

TEST(VerifyRelease, Refusals) {
    struct Case {
        const char* name;
        std::function<base::Error(Installed&, const Anchor&)> run;
    };
    const std::vector<Case> cases = {
        {"release other than the folder",
         [](Installed& g, const Anchor& a) { return g.verify(a, ".update/releases/40"); }},
        {"empty release", [](Installed& g, const Anchor& a) { return g.verify(a, ""); }},
        {"catalog not stored",
         [](Installed& g, const Anchor& a) {
             return g.verify(Anchor{a.sequence, std::string(64, 'e')});
         }},
        {"anchor of another sequence",
         [](Installed& g, const Anchor& a) {
             return g.verify(Anchor{41, a.digest});
         }},
        {"invalid anchor",
         [](Installed& g, const Anchor& a) {
             return g.verify(Anchor{0, a.digest});
         }},
        {"catalog expired",
         [](Installed& g, const Anchor& a) {
             g.clock.setWall(std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 8 * 86400)));
             return g.verify(a);
         }},
        {"not a slot store",
         [](Installed& g, const Anchor& a) {
             g.in.slot = false;
             return g.verify(a);
         }},
    };
    for (const auto& c : cases) {
        Installed g;
        Anchor a = g.activate(g.release(40, kV40), kV40);
        base::Error err = c.run(g, a);
        EXPECT_TRUE(err) << c.name;
        EXPECT_FALSE(fs::exists(g.dir.path() / std::string(store::kMeasurements))) << c.name;
        EXPECT_EQ(g.in.Counters.HashBytes, 0) << c.name;
    }
}

TEST(PreparedRelease, NamesTheReleaseAPreparationLeadsTo) {
    Installed g;
    Manifest v40 = g.release(40, kV40);
    g.activate(v40, kV40);
    Manifest v41 = g.release(41, {{"Vuro.exe", "lanzador 40"}, {"quorin/config.ini", "[juego]\nnuevo=1\n"}});
    g.http->answers[kReleaseURL] = {200, signManifest(v41)};
    prepareOutcome prepared = PrepareSlotFromOrigin(g.in, base::Context::background(g.clock), kReleaseURL);
    ASSERT_FALSE(prepared.err) << prepared.err.text();
    ASSERT_NE(g.in.slotPrepared, nullptr);
    const std::string id = g.in.slotPrepared->id;

    auto got = PreparedRelease(g.in, id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->next.release, ".");
    EXPECT_EQ(got->next.anchor, (Anchor{41, sha256Hex(*json(v41))}));
    EXPECT_EQ(got->catalog, v41);

    std::string other = id;
    other[0] = other[0] == '0' ? '1' : '0';
    auto wrong = PreparedRelease(g.in, other);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(errUpdateRejected));

    g.in.slot = false;
    auto unslotted = PreparedRelease(g.in, id);
    ASSERT_FALSE(unslotted);
    EXPECT_TRUE(unslotted.error().is(errUpdateRejected));
}

TEST(PreparedRelease, NothingPreparedIsAnError) {
    Installed g;
    g.activate(g.release(40, kV40), kV40);
    EXPECT_FALSE(PreparedRelease(g.in, "0123456789abcdef0123456789abcdef"));
}

}  // namespace
}  // namespace orvelplan
