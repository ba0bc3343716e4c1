#include "orvelplan/slot/slot_commit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/shared_errors.h"
#include "orvelplan/catalog/crypto.h"
#include "orvelplan/store/paths.h"
#include "tests/orvelplan/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvelplan {
namespace {

using namespace orvelplan::testing;
using base::errUpdateRejected;
namespace fs = std::filesystem;

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kDigest = std::string(64, 'd');

// An installation folder opened as a slot store.
struct Folder {
    ::testsupport::TempDir dir{"vuro-commit"};
    Installer in;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> progress;

    Folder() {
        std::vector<std::string> origins = {"https://cdn.example"};
        auto opened =
            OpenSlotInstaller(dir.path(), testPublic(), origins, [](std::string_view p) { return SafePath(p); });
        EXPECT_TRUE(opened) << opened.error().text();
        in = std::move(*opened);
        in.Options.FileProgress = [this](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
            progress.emplace_back(a, b, c, d);
        };
    }
    // A catalog of the given files, which are also written into the folder.
    Manifest install(const std::vector<std::pair<std::string, std::string>>& files) {
        Manifest m = sampleManifest();
        m.files.clear();
        for (auto& [path, text] : files) {
            dir.put(path, text);
            m.files.push_back(
                {path, "https://cdn.example/" + path, static_cast<std::int64_t>(text.size()), sha256Hex(text)});
        }
        return m;
    }
};

// Puts new bytes at path as a new file, so even a change within one clock tick
// gives the file another identity.
void replaceFile(Folder& f, const std::string& path, const std::string& text) {
    f.dir.put(path + ".new", text);
    fs::rename(f.dir.path() / (path + ".new"), f.dir.path() / path);
}

std::string olderJournal(const std::string& previousRelease, const std::string& nextRelease) {
    return R"({"previous":{"release":")" + previousRelease + R"(","anchor":{"sequence":40,"digest":")" + kDigest +
           R"("}},"next":{"release":")" + nextRelease + R"(","anchor":{"sequence":41,"digest":")" + kDigest +
           R"("}},"self":true})";
}

TEST(SlotJournal, MissingMeansNoOpenTransaction) {
    Folder f;
    auto j = slotReadJournal(f.in);
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_FALSE(*j);
}

TEST(SlotJournal, WrittenJournalReadsBack) {
    Folder f;
    for (const auto& d : {slotDecision{2, kID, "apply", true}, slotDecision{2, kID, "commit", false}}) {
        ASSERT_FALSE(slotWriteJournal(f.in, d));
        auto j = slotReadJournal(f.in);
        ASSERT_TRUE(j) << j.error().text();
        ASSERT_TRUE(*j);
        EXPECT_EQ(**j, d);
    }
    EXPECT_EQ(f.dir.get(".update/journal.json"), R"({"schema":2,"id":")" + kID + R"(","phase":"commit","self":false})");
}

TEST(SlotJournal, Documents) {
    struct Case {
        const char* name;
        std::string doc;
        bool accepted;
        bool lab;  // refused as a kit of the older layout
    };
    const std::vector<Case> cases = {
        {"apply self", R"({"schema":2,"id":")" + kID + R"(","phase":"apply","self":true})", true, false},
        {"commit, self left out", R"({"schema":2,"id":")" + kID + R"(","phase":"commit"})", true, false},
        {"schema 1", R"({"schema":1,"id":")" + kID + R"(","phase":"apply","self":false})", false, false},
        {"schema 3", R"({"schema":3,"id":")" + kID + R"(","phase":"apply","self":false})", false, false},
        {"no schema", R"({"id":")" + kID + R"(","phase":"apply","self":false})", false, false},
        {"empty object", "{}", false, false},
        {"upper-case id", R"({"schema":2,"id":"0123456789ABCDEF0123456789abcdef","phase":"apply"})", false, false},
        {"short id", R"({"schema":2,"id":"0123456789abcdef","phase":"apply"})", false, false},
        {"no id", R"({"schema":2,"phase":"apply"})", false, false},
        {"other phase", R"({"schema":2,"id":")" + kID + R"(","phase":"done"})", false, false},
        {"phase in capitals", R"({"schema":2,"id":")" + kID + R"(","phase":"APPLY"})", false, false},
        {"no phase", R"({"schema":2,"id":")" + kID + R"("})", false, false},
        {"unknown member", R"({"schema":2,"id":")" + kID + R"(","phase":"apply","self":false,"x":1})", false, false},
        {"self as text", R"({"schema":2,"id":")" + kID + R"(","phase":"apply","self":"true"})", false, false},
        {"not json", "journal", false, false},
        {"trailing bytes", R"({"schema":2,"id":")" + kID + R"(","phase":"apply"} x)", false, false},
        {"older form, slot layout", olderJournal(".", "."), false, false},
        {"older form, per-release next", olderJournal(".", ".update/releases/41-" + kDigest), false, true},
        {"older form, repair folder", olderJournal(".update/releases/40-" + kDigest + "-repair-0123456789abcdef", "."),
         false, true},
        {"older form, release of another anchor", olderJournal(".", ".update/releases/42-" + kDigest), false, false},
        {"older form with a member of its own",
         R"({"previous":null,"next":{"release":".update/releases/41-)" + kDigest +
             R"(","anchor":{"sequence":41,"digest":")" + kDigest + R"("}},"self":true,"extra":1})",
         false, false},
    };
    for (const auto& c : cases) {
        Folder f;
        f.dir.put(".update/journal.json", c.doc);
        auto j = slotReadJournal(f.in);
        auto pending = PendingSelf(f.in);
        if (c.accepted) {
            ASSERT_TRUE(j) << c.name << ": " << j.error().text();
            EXPECT_TRUE(*j) << c.name;
            EXPECT_TRUE(pending) << c.name;
            continue;
        }
        ASSERT_FALSE(j) << c.name;
        ASSERT_FALSE(pending) << c.name;
        EXPECT_EQ(pending.error().text(), j.error().text()) << c.name;
        if (c.lab) {
            EXPECT_TRUE(j.error().is(base::errLabSchema)) << c.name;
            EXPECT_EQ(j.error().text(),
                      "instalacion de laboratorio con esquema anterior; prepara un kit nuevo en otra carpeta")
                << c.name;
        } else {
            EXPECT_TRUE(j.error().is(errUpdateRejected)) << c.name << ": " << j.error().text();
            EXPECT_FALSE(j.error().is(base::errLabSchema)) << c.name;
        }
    }
}

TEST(SlotJournal, PendingSelfOnlyForAnOpenSelfTransaction) {
    struct Case {
        std::optional<slotDecision> journal;
        bool want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {slotDecision{2, kID, "apply", true}, true},
        {slotDecision{2, kID, "apply", false}, false},
        {slotDecision{2, kID, "commit", true}, false},
        {slotDecision{2, kID, "commit", false}, false},
    };
    for (const auto& c : cases) {
        Folder f;
        std::string name = c.journal ? c.journal->phase + (c.journal->self ? " self" : " other") : "none";
        if (c.journal) {
            ASSERT_FALSE(slotWriteJournal(f.in, *c.journal)) << name;
        }
        auto pending = PendingSelf(f.in);
        ASSERT_TRUE(pending) << name << ": " << pending.error().text();
        EXPECT_EQ(*pending, c.want) << name;
    }
}

TEST(SlotJournal, JournalThatIsAFolderIsAnError) {
    Folder f;
    fs::create_directories(f.dir.path() / ".update/journal.json");
    EXPECT_FALSE(PendingSelf(f.in));
}

TEST(BootstrapACK, WritesTheTokenIntoItsHealthFile) {
    Folder f;
    const std::string token = "00ff00ff00ff00ff0123456789abcdef";
    ASSERT_FALSE(WriteBootstrapACK(f.in, token));
    EXPECT_EQ(f.dir.get(".update/health-" + token), token);
    EXPECT_FALSE(fs::exists(f.dir.path() / (".update/health-" + token + ".tmp")));
    // A second acknowledgement replaces the first.
    ASSERT_FALSE(WriteBootstrapACK(f.in, token));
    EXPECT_EQ(f.dir.get(".update/health-" + token), token);
}

TEST(BootstrapACK, RefusesTokensThatAreNotLowerCaseHex) {
    const std::vector<std::string> tokens = {
        "",
        "00FF00ff00ff00ff0123456789abcdef",   // upper-case digits
        "00ff00ff00ff00ff0123456789abcde",    // 31
        "00ff00ff00ff00ff0123456789abcdef0",  // 33
        "00ff00ff00ff00ff0123456789abcdeg",
        "../../00ff00ff00ff0123456789abcd",
        "00ff00ff00ff00ff 123456789abcdef",
    };
    for (const auto& t : tokens) {
        Folder f;
        base::Error err = WriteBootstrapACK(f.in, t);
        EXPECT_TRUE(err.is(errUpdateRejected)) << "[" << t << "]";
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(f.dir.path() / ".update"))
            left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << "[" << t << "] left " << left.front();
    }
}

const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"Vuro.exe", "lanzador"}, {"quorin/config.ini", "[juego]\n"}, {"data/empty.dat", ""}, {"data/maps/a.dat", "mapa"}};

TEST(SlotVerifyTree, IntactFolderIsHashedOnceThenConfirmedFromTheCache) {
    Folder f;
    Manifest m = f.install(kFiles);
    measurementCache cache;
    ASSERT_FALSE(slotVerifyTree(f.in, cache, m));
    std::int64_t bytes = 0;
    for (const auto& file : m.files) bytes += file.size;
    EXPECT_EQ(f.in.Counters.HashBytes, bytes);
    EXPECT_EQ(f.in.Counters.VerifiedFiles, 4);
    EXPECT_EQ(f.in.Counters.TrustedFiles, 0);
    EXPECT_TRUE(cache.dirty);
    EXPECT_EQ(cache.entries.size(), 4u);
    ASSERT_NE(cache.find("./quorin/config.ini"), nullptr);
    EXPECT_EQ(cache.find("./quorin/config.ini")->sha256, sha256Hex(std::string("[juego]\n")));
    using P = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
    EXPECT_EQ(f.progress, (std::vector<P>{{0, 4, 0, 0}, {1, 4, 0, 0}, {2, 4, 0, 0}, {3, 4, 0, 0}, {4, 4, 0, 0}}));

    // The second pass reads nothing and starts its counts afresh.
    f.in.Counters.HashBytes = 0;
    f.in.Counters.CacheHits = 0;
    f.in.Counters.VerifiedFiles = 99;
    f.in.Counters.TrustedFiles = 99;
    cache.entries["./data/maps/a.dat"].trusted = true;
    ASSERT_FALSE(slotVerifyTree(f.in, cache, m));
    EXPECT_EQ(f.in.Counters.HashBytes, 0);
    EXPECT_EQ(f.in.Counters.CacheHits, 4);
    EXPECT_EQ(f.in.Counters.VerifiedFiles, 3);
    EXPECT_EQ(f.in.Counters.TrustedFiles, 1);
}

TEST(SlotVerifyTree, FirstFailureEndsTheWalk) {
    struct Case {
        const char* name;
        std::function<void(Folder&)> damage;
        std::string want;
        std::int64_t reached;  // files done at the last progress report
    };
    const std::vector<Case> cases = {
        {"same size, other bytes",
         [](Folder& f) {
             replaceFile(f, "quorin/config.ini", "[jxego]\n");
             replaceFile(f, "data/maps/a.dat", "otro");
         },
         "inventario activo quorin/config.ini: actualizacion rechazada", 1},
        {"longer", [](Folder& f) { f.dir.put("Vuro.exe", "lanzador!"); },
         "inventario activo Vuro.exe: actualizacion rechazada", 0},
        {"missing", [](Folder& f) { fs::remove(f.dir.path() / "data/maps/a.dat"); },
         "inventario activo data/maps/a.dat: actualizacion rechazada", 3},
        {"a folder in its place",
         [](Folder& f) {
             fs::remove(f.dir.path() / "data/empty.dat");
             fs::create_directories(f.dir.path() / "data/empty.dat");
         },
         "inventario activo data/empty.dat: actualizacion rechazada", 2},
        {"second link", [](Folder& f) { fs::create_hard_link(f.dir.path() / "Vuro.exe", f.dir.path() / "Vuro.bak"); },
         "inventario activo Vuro.exe: actualizacion rechazada", 0},
    };
    for (const auto& c : cases) {
        Folder f;
        Manifest m = f.install(kFiles);
        measurementCache cache;
        ASSERT_FALSE(slotVerifyTree(f.in, cache, m)) << c.name;
        c.damage(f);
        f.progress.clear();
        base::Error err = slotVerifyTree(f.in, cache, m);
        EXPECT_EQ(err.text(), c.want) << c.name;
        EXPECT_TRUE(err.is(errUpdateRejected)) << c.name;
        ASSERT_FALSE(f.progress.empty()) << c.name;
        EXPECT_EQ(std::get<0>(f.progress.back()), c.reached) << c.name;
        EXPECT_EQ(f.in.Counters.VerifiedFiles, c.reached) << c.name;
    }
}

TEST(SlotVerifyTree, FullVerificationCollectsEveryFailureAndForgetsThem) {
    Folder f;
    Manifest m = f.install(kFiles);
    measurementCache cache;
    ASSERT_FALSE(slotVerifyTree(f.in, cache, m));
    f.dir.put("quorin/config.ini", "[jxego]\n");
    fs::remove(f.dir.path() / "data/maps/a.dat");
    f.in.Options.FullVerification = true;
    f.in.Counters.HashBytes = 0;
    f.in.Counters.CacheHits = 0;
    f.progress.clear();
    cache.dirty = false;

    base::Error err = slotVerifyTree(f.in, cache, m);
    EXPECT_EQ(err.text(),
              "inventario activo quorin/config.ini: actualizacion rechazada\n"
              "inventario activo data/maps/a.dat: actualizacion rechazada");
    EXPECT_TRUE(err.is(errUpdateRejected));
    EXPECT_EQ(err.causes().size(), 2u);
    EXPECT_EQ(f.in.Counters.VerifiedFiles, 2);
    EXPECT_EQ(f.in.Counters.CacheHits, 0);  // every file hashed
    EXPECT_EQ(f.in.Counters.HashBytes,
              static_cast<std::int64_t>(std::string("lanzador").size() + std::string("[jxego]\n").size()));
    ASSERT_FALSE(f.progress.empty());
    EXPECT_EQ(f.progress.back(), std::make_tuple(std::int64_t{4}, std::int64_t{4}, std::int64_t{0}, std::int64_t{0}));
    EXPECT_TRUE(cache.dirty);
    EXPECT_EQ(cache.find("./quorin/config.ini"), nullptr);
    EXPECT_EQ(cache.find("./data/maps/a.dat"), nullptr);
    EXPECT_NE(cache.find("./Vuro.exe"), nullptr);
    EXPECT_NE(cache.find("./data/empty.dat"), nullptr);
}

TEST(SlotVerifyTree, StopsWithTheContextsCause) {
    Folder f;
    Manifest m = f.install(kFiles);
    static const base::Error stop = base::Error::make("parada de prueba");
    auto scope = base::withCancel(base::Context::background());
    scope.cancel(stop);
    f.in.Context = scope.ctx;
    measurementCache cache;
    base::Error err = slotVerifyTree(f.in, cache, m);
    EXPECT_TRUE(err.is(stop)) << err.text();
    EXPECT_EQ(f.in.Counters.VerifiedFiles, 0);
    EXPECT_EQ(f.in.Counters.HashBytes, 0);
}

}  // namespace
}  // namespace orvelplan
