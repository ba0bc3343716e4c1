// The maintenance commands over folders the engine installed: full
// verification, rollback (directly or through the helper), and the
// publication check of a signed catalog. Runs natively and under Wine.
#include "launcher/update/maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "launcher/entry/build_settings.h"
#include "launcher/entry/entry.h"
#include "launcher/game/game_binaries.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/slot/slot_rollback.h"
#include "orvelplan/slot/verify_release.h"
#include "orvelplan/store/install_lock.h"
#include "orvelplan/store/store_layout.h"
#include "tests/launcher/installed_folder_fixture.h"
#include "tests/launcher/log_capture.h"
#include "tests/orvelplan/transaction_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using base::Error;
using installtest::Files;
using installtest::InstalledFolder;
using logtest::MemorySink;
using orvelplan::testing::gameTree;
using orvelplan::testing::Tree;

const Files kRelease40 = {
    {"Vuro.exe", "lanzador 40"},
    {"VuroGame.exe", "cliente 40"},
    {"qxmods.dll", "mods 40"},
    {"quorin/config.ini", "[juego]\n"},
    {"data/keep.dat", "igual"},
    {"data/old.dat", "viejo"},
    {"data/maps/a.map", std::string(70000, 'a')},
};

// Replaces, adds and deletes; the launcher changes only when asked.
Files release41(bool newLauncher) {
    return {
        {"Vuro.exe", newLauncher ? "lanzador 41, otro" : "lanzador 40"},
        {"VuroGame.exe", "cliente 41"},
        {"qxmods.dll", "mods 40"},
        {"quorin/config.ini", "[juego]\nnuevo=1\n"},
        {"data/keep.dat", "igual"},
        {"data/new.dat", "nuevo"},
        {"data/maps/a.map", std::string(70000, 'a')},
        {"data/maps/deep/b.map", std::string(3000, 'b')},
    };
}

Tree treeOf(const Files& files) {
    return Tree(files.begin(), files.end());
}

// The outside operations, scripted: checkClosed answers in turn (success
// once the list is used up), every call recorded in one sequence with the
// engine's progress reports.
struct FakeWorld {
    std::vector<Error> closedAnswers;
    std::vector<std::string> events;
    std::vector<base::Path> closedRoots;
    struct helperCall {
        base::Path root;
        std::string planID;
        std::string mode;
    };
    std::vector<helperCall> helpers;
    Error helperAnswer;
    std::string printed;

    updateOps ops() {
        updateOps o;
        o.settings = InstalledFolder::settings();
        o.checkClosed = [this](const base::Path& root) {
            const std::size_t call = closedRoots.size();
            closedRoots.push_back(root);
            events.push_back("checkClosed");
            return call < closedAnswers.size() ? closedAnswers[call] : Error();
        };
        o.startHelper = [this](const base::Path& root, std::string_view planID, std::string_view mode) {
            helpers.push_back({root, std::string(planID), std::string(mode)});
            events.push_back("startHelper");
            return helperAnswer;
        };
        return o;
    }
    textWriter out() {
        return [this](std::string_view text) { printed += text; };
    }
    orvelplan::FileCountProgress progress() {
        return [this](std::int64_t, std::int64_t, std::int64_t, std::int64_t) { events.push_back("progress"); };
    }
    int count(std::string_view event) const {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
};

class Maintenance : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<MemorySink>();
        base::logger().setSink(sink_);
    }
    void TearDown() override {
        base::logger().setSink(nullptr);
        setFullVerificationMode(false);
    }

    // Release 40 installed, then a transaction to 41 by the engine. The
    // fixture's own engine is closed so the command opens the folder alone.
    void installTo41(bool newLauncher) {
        a40_ = folder_.installFirst(40, kRelease40);
        Error err = folder_.updateTo(41, release41(newLauncher), newLauncher);
        ASSERT_FALSE(err) << err.text();
        a41_ = InstalledFolder::anchorOf(folder_.publish(41, release41(newLauncher)));
        ASSERT_EQ(gameTree(root()), treeOf(release41(newLauncher)));
        folder_.in.Close();
    }
    const base::Path& root() const { return folder_.dir.path(); }

    std::vector<std::string> measurementLines() {
        std::vector<std::string> out;
        for (const std::string& m : sink_->messages()) {
            if (m.starts_with("updater trusted=")) out.push_back(m);
        }
        return out;
    }

    // The engine of the folder, opened again to look at what a command left.
    orvelplan::Installer reopen() {
        auto in = openUpdater(root(), InstalledFolder::settings());
        EXPECT_TRUE(in) << in.error().text();
        return in ? std::move(*in) : orvelplan::Installer{};
    }
    std::optional<orvelplan::slotState> activeState() {
        orvelplan::Installer in = reopen();
        auto s = in.currentState();
        EXPECT_TRUE(s) << s.error().text();
        return s ? *s : std::nullopt;
    }

    InstalledFolder folder_;
    orvelplan::Anchor a40_, a41_;
    std::shared_ptr<MemorySink> sink_;
    FakeWorld world_;
};

// --- Full verification ---

TEST_F(Maintenance, VerifyHashesEveryFileOfAHealthyFolderAndPrintsOneLine) {
    installTo41(false);
    const Files files = release41(false);
    Error err = verifyInstalledFiles(root(), world_.ops(), world_.out());
    ASSERT_FALSE(err) << err.text();

    const std::string line = base::format("sequence=41 digest=%s hash_bytes=%d cache_hits=0 trusted=0 verified=%d\n",
                                          a41_.digest, installtest::totalSize(files), static_cast<int>(files.size()));
    EXPECT_EQ(world_.printed, line);
    EXPECT_EQ(measurementLines(),
              std::vector<std::string>{base::format("updater trusted=0 verified=%d hash_bytes=%d cache_hits=0",
                                                    static_cast<int>(files.size()), installtest::totalSize(files))});
    EXPECT_EQ(world_.count("checkClosed"), 1);
    ASSERT_EQ(world_.closedRoots.size(), 1u);
    EXPECT_EQ(world_.closedRoots[0], root());
    // The lock was let go: another command may take it.
    auto lock = orvelplan::installLock(root());
    EXPECT_TRUE(lock) << lock.error().text();
}

TEST_F(Maintenance, VerifyOfADamagedFilePrintsTheCountersAndTheError) {
    installTo41(false);
    folder_.dir.put("data/keep.dat", "IGUAL");  // same size: only its digest tells
    const Files files = release41(false);

    Error err = verifyInstalledFiles(root(), world_.ops(), world_.out());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errUpdateRejected)) << err.text();
    EXPECT_NE(err.text().find("data/keep.dat"), std::string::npos) << err.text();

    // Every file was still hashed: a full pass does not stop at the first failure.
    const std::string counters =
        base::format("sequence=41 digest=%s hash_bytes=%d cache_hits=0 trusted=0 verified=%d\n", a41_.digest,
                     installtest::totalSize(files), static_cast<int>(files.size()) - 1);
    EXPECT_EQ(world_.printed, counters + err.text() + "\n");
    EXPECT_EQ(measurementLines().size(), 1u);
}

TEST_F(Maintenance, VerifyRefusesALeftoverJournalWithoutHashing) {
    installTo41(false);
    folder_.dir.put(std::string(orvelplan::store::kJournal), "{}");

    Error err = verifyActiveFiles(base::Context::background(), root(), world_.progress(), world_.ops(), world_.out());
    EXPECT_TRUE(err.sameAs(base::errUpdateFailed)) << err.text();
    EXPECT_EQ(world_.count("progress"), 0);
    EXPECT_EQ(world_.printed, "");
    EXPECT_TRUE(measurementLines().empty());

    world_.events.clear();
    err = verifyInstalledFiles(root(), world_.ops(), world_.out());
    EXPECT_TRUE(err.sameAs(base::errUpdateFailed)) << err.text();
    EXPECT_EQ(world_.printed, "");
}

TEST_F(Maintenance, VerifyWhileTheGameRunsHashesNothing) {
    installTo41(false);
    world_.closedAnswers = {base::errCloseGameBeforeUpdate, base::errCloseGameBeforeUpdate};
    orvelplan::InstallerCounters counters;
    counters.HashBytes = -1;  // left alone by a refusal before the verification

    Error err = verifyActiveFiles(base::Context::background(), root(), world_.progress(), world_.ops(), world_.out(),
                                  &counters);
    EXPECT_TRUE(err.is(base::errCloseGameBeforeUpdate)) << err.text();
    EXPECT_EQ(world_.events, std::vector<std::string>{"checkClosed"});
    EXPECT_EQ(counters.HashBytes, -1);

    err = verifyInstalledFiles(root(), world_.ops(), world_.out());
    EXPECT_TRUE(err.is(base::errCloseGameBeforeUpdate)) << err.text();
    EXPECT_EQ(world_.printed, "");
    EXPECT_TRUE(measurementLines().empty());
}

TEST_F(Maintenance, VerifyWithProgressAsksForTheClosedGameFirstAndPrintsNothing) {
    installTo41(false);
    const Files files = release41(false);
    orvelplan::InstallerCounters counters;
    Error err = verifyActiveFiles(base::Context::background(), root(), world_.progress(), world_.ops(), world_.out(),
                                  &counters);
    ASSERT_FALSE(err) << err.text();
    ASSERT_GE(world_.events.size(), 2u);
    EXPECT_EQ(world_.events.front(), "checkClosed");
    EXPECT_EQ(world_.count("checkClosed"), 1);
    EXPECT_EQ(world_.count("progress"), static_cast<int>(files.size()) + 1);
    EXPECT_EQ(world_.printed, "");  // the window shows progress instead
    EXPECT_EQ(counters.HashBytes, installtest::totalSize(files));
    EXPECT_EQ(counters.CacheHits, 0);
    EXPECT_EQ(counters.VerifiedFiles, static_cast<int>(files.size()));
    EXPECT_EQ(measurementLines().size(), 1u);
}

TEST_F(Maintenance, VerifyEndsWithItsContext) {
    installTo41(false);
    base::CancelScope scope = base::withCancel(base::Context::background());
    scope.cancel();
    Error err = verifyActiveFiles(scope.ctx, root(), world_.progress(), world_.ops());
    EXPECT_TRUE(err.is(base::errCanceled)) << err.text();
}

TEST_F(Maintenance, VerifyNeedsTheLock) {
    installTo41(false);
    auto held = orvelplan::installLock(root());
    ASSERT_TRUE(held) << held.error().text();
    Error err = verifyInstalledFiles(root(), world_.ops(), world_.out());
    EXPECT_TRUE(err.is(base::errOtherLauncherOpen)) << err.text();
    EXPECT_TRUE(world_.events.empty());
    EXPECT_EQ(world_.printed, "");
}

TEST_F(Maintenance, VerifyWithoutAnActiveRelease) {
    // An empty folder: nothing is active.
    folder_.in.Close();
    Error err = verifyInstalledFiles(root(), world_.ops(), world_.out());
    EXPECT_TRUE(err.sameAs(base::errUpdateFailed)) << err.text();
    EXPECT_EQ(world_.printed, "");

    // An unreadable active record: the cause is joined on its own line.
    folder_.dir.put(std::string(orvelplan::store::kActive), "{no es json");
    err = verifyInstalledFiles(root(), world_.ops(), world_.out());
    EXPECT_TRUE(err.is(base::errUpdateFailed)) << err.text();
    EXPECT_FALSE(err.sameAs(base::errUpdateFailed)) << err.text();
    EXPECT_TRUE(err.text().starts_with(base::errUpdateFailed.text() + "\n")) << err.text();
}

TEST_F(Maintenance, VerifyInABuildThatDoesNotUpdate) {
    installTo41(false);
    updateOps ops = world_.ops();
    ops.settings.publicKeyHex.clear();
    Error err = verifyInstalledFiles(root(), ops, world_.out());
    EXPECT_TRUE(err.is(errUpdaterUnconfigured)) << err.text();
    EXPECT_TRUE(world_.events.empty());
}

// The verify command hashes everything even though the opener copied a
// false flag; any other opening of the engine trusts recorded measurements.
TEST_F(Maintenance, FullVerificationOnlyWhenAsked) {
    installTo41(false);
    const Files files = release41(false);
    updaterSettings settings = InstalledFolder::settings();
    settings.fullVerification = [] { return fullVerificationMode(); };

    setFullVerificationMode(false);
    {
        auto in = openUpdater(root(), settings);
        ASSERT_TRUE(in) << in.error().text();
        EXPECT_FALSE(in->Options.FullVerification);
        Error err = orvelplan::VerifyRelease(*in, ".", a41_.sequence, a41_.digest);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(in->Counters.CacheHits, static_cast<int>(files.size()));
        EXPECT_EQ(in->Counters.HashBytes, 0);
    }

    updateOps ops = world_.ops();
    ops.settings = settings;
    orvelplan::InstallerCounters counters;
    Error err = verifyActiveFiles(base::Context::background(), root(), {}, ops, world_.out(), &counters);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(counters.CacheHits, 0);
    EXPECT_EQ(counters.HashBytes, installtest::totalSize(files));

    setFullVerificationMode(true);
    auto in = openUpdater(root(), settings);
    ASSERT_TRUE(in) << in.error().text();
    EXPECT_TRUE(in->Options.FullVerification);
}

// --- Rollback ---

TEST_F(Maintenance, RollbackWithoutALauncherChangeActivatesDirectly) {
    installTo41(false);
    Error err = rollbackInstalledFiles(root(), world_.ops());
    ASSERT_FALSE(err) << err.text();

    EXPECT_EQ(gameTree(root()), treeOf(kRelease40));
    auto state = activeState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->anchor, a40_);
    EXPECT_FALSE(fs::exists(root() / orvelplan::store::kJournal));
    EXPECT_EQ(world_.events, (std::vector<std::string>{"checkClosed", "checkClosed"}));
    EXPECT_TRUE(world_.helpers.empty());

    // The folder verifies as release 40 afterwards.
    world_.events.clear();
    err = verifyInstalledFiles(root(), world_.ops(), world_.out());
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(world_.printed.starts_with("sequence=40 digest=" + a40_.digest + " ")) << world_.printed;
}

TEST_F(Maintenance, RollbackThatChangesTheLauncherGoesToTheHelper) {
    installTo41(true);
    Error err = rollbackInstalledFiles(root(), world_.ops());
    ASSERT_FALSE(err) << err.text();

    ASSERT_EQ(world_.helpers.size(), 1u);
    EXPECT_EQ(world_.helpers[0].root, root());
    EXPECT_EQ(world_.helpers[0].mode, "--apply");
    EXPECT_EQ(world_.events, (std::vector<std::string>{"checkClosed", "checkClosed", "startHelper"}));

    // Nothing activated yet: the prepared plan waits for the helper.
    EXPECT_EQ(gameTree(root()), treeOf(release41(true)));
    auto state = activeState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->anchor, a41_);
    EXPECT_FALSE(fs::exists(root() / orvelplan::store::kJournal));
    orvelplan::Installer in = reopen();
    auto work = orvelplan::slotRef(in, orvelplan::store::kWorkRef);
    ASSERT_TRUE(work) << work.error().text();
    EXPECT_EQ(world_.helpers[0].planID, *work);
    auto prepared = orvelplan::PreparedRelease(in, world_.helpers[0].planID);
    ASSERT_TRUE(prepared) << prepared.error().text();

    // What the helper then does brings release 40 back.
    auto rolled = orvelplan::PrepareRollback(in);
    ASSERT_FALSE(rolled.err) << rolled.err.text();
    err = orvelplan::Activate(in, ".", a40_.sequence, a40_.digest, true, [] { return Error(); });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(gameTree(root()), treeOf(kRelease40));
}

TEST_F(Maintenance, RollbackReturnsTheHelpersFailure) {
    installTo41(true);
    world_.helperAnswer = base::errorf("%w: no arranco", base::errUpdateFailed);
    Error err = rollbackInstalledFiles(root(), world_.ops());
    EXPECT_TRUE(err.sameAs(world_.helperAnswer)) << err.text();
    EXPECT_EQ(gameTree(root()), treeOf(release41(true)));
}

TEST_F(Maintenance, RollbackRefusals) {
    struct Case {
        const char* name;
        std::vector<Error> closed;
        bool holdLock;
        Error want;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"lock held elsewhere", {}, true, base::errOtherLauncherOpen, {}},
        {"game running", {base::errCloseGameBeforeUpdate}, false, base::errCloseGameBeforeUpdate, {"checkClosed"}},
        {"game started while preparing",
         {Error(), base::errCloseGameBeforeUpdate},
         false,
         base::errCloseGameBeforeUpdate,
         {"checkClosed", "checkClosed"}},
    };
    for (bool newLauncher : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (newLauncher ? ", new launcher" : ""));
            InstalledFolder folder;
            folder.installFirst(40, kRelease40);
            Error err = folder.updateTo(41, release41(newLauncher), newLauncher);
            ASSERT_FALSE(err) << err.text();
            folder.in.Close();
            const base::Path dir = folder.dir.path();

            FakeWorld world;
            world.closedAnswers = c.closed;
            orvelplan::InstallLock held;
            if (c.holdLock) {
                auto lock = orvelplan::installLock(dir);
                ASSERT_TRUE(lock) << lock.error().text();
                held = std::move(*lock);
            }
            err = rollbackInstalledFiles(dir, world.ops());
            EXPECT_TRUE(err.is(c.want)) << err.text();
            EXPECT_EQ(world.events, c.events);
            EXPECT_EQ(gameTree(dir), treeOf(release41(newLauncher)));
            EXPECT_FALSE(fs::exists(dir / orvelplan::store::kJournal));
        }
    }
}

TEST_F(Maintenance, RollbackWithoutAPreviousRelease) {
    a40_ = folder_.installFirst(40, kRelease40);
    folder_.in.Close();
    Error err = rollbackInstalledFiles(root(), world_.ops());
    EXPECT_TRUE(err.is(orvelplan::errNoPreviousRelease)) << err.text();
    EXPECT_EQ(gameTree(root()), treeOf(kRelease40));
    EXPECT_TRUE(world_.helpers.empty());
}

// --- Publication check ---

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

constexpr std::int64_t kBuild = 15;
const std::string kLauncherBytes = "lanzador en publicacion";
const std::string kClientBytes = "cliente en publicacion";
const std::string kModsBytes = "mods en publicacion";

// A folder with the running launcher, a game folder and a catalog that
// describes both; each case bends the catalog a little.
class PublicationCheck : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<MemorySink>();
        base::logger().setSink(sink_);
        dir_.put("bin/Vuro.exe", kLauncherBytes);
        dir_.put("game/VuroGame.exe", kClientBytes);
        dir_.put("game/qxmods.dll", kModsBytes);
    }
    void TearDown() override { base::logger().setSink(nullptr); }

    static orvelplan::Manifest catalog() {
        orvelplan::Manifest m = orvelplan::testing::sampleManifest();
        m.min_launcher = kBuild;
        m.files = {
            file("Vuro.exe", kLauncherBytes),
            file("VuroGame.exe", kClientBytes),
            file("qxmods.dll", kModsBytes),
            file("data/maps/a.dat", "mapa"),
        };
        return m;
    }
    static orvelplan::File file(const std::string& path, const std::string& bytes) {
        return {path, "https://cdn.example/r40/" + path, static_cast<std::int64_t>(bytes.size()),
                orvelplan::sha256Hex(bytes)};
    }
    Error check(const std::string& envelope, std::int64_t now = orvelplan::testing::kNow,
                std::string keyHex = base::hexEncode(orvelplan::testing::testPublic())) {
        dir_.put("catalog.json", envelope);
        return checkPublicationCatalog(exe(), dir_.path() / "catalog.json", dir_.path() / "game", keyHex, kBuild, now);
    }
    Error check(const orvelplan::Manifest& m) { return check(orvelplan::testing::signManifest(m)); }
    base::Path exe() const { return dir_.path() / "bin" / "Vuro.exe"; }

    ::testsupport::TempDir dir_{"vuro-publish"};
    std::shared_ptr<MemorySink> sink_;
};

TEST_F(PublicationCheck, AcceptsACatalogForThisBuildAndThisGame) {
    Error err = check(catalog());
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(sink_->messages(),
              (std::vector<std::string>{"cliente SHA256=" + upper(orvelplan::sha256Hex(kClientBytes)) + " OK",
                                        "qxmods.dll SHA256=" + upper(orvelplan::sha256Hex(kModsBytes)) + " OK"}));
}

TEST_F(PublicationCheck, FindsTheLauncherInAnyLetterCase) {
    orvelplan::Manifest m = catalog();
    m.files[0].path = "VURO.exe";
    m.files[0].sha256 = orvelplan::sha256Hex(kLauncherBytes);
    Error err = check(m);
    EXPECT_FALSE(err) << err.text();
}

TEST_F(PublicationCheck, RefusesAnotherBuild) {
    for (std::int64_t minLauncher : {kBuild - 1, kBuild + 1, std::int64_t{0}}) {
        orvelplan::Manifest m = catalog();
        m.min_launcher = minLauncher;
        Error err = check(m);
        EXPECT_EQ(err.text(), base::format("min_launcher=%d, build=15", minLauncher));
    }
    EXPECT_TRUE(sink_->messages().empty());
}

TEST_F(PublicationCheck, RefusesACatalogThatDoesNotNameThisLauncher) {
    const std::string actual = upper(orvelplan::sha256Hex(kLauncherBytes));
    struct Case {
        const char* name;
        std::function<void(orvelplan::Manifest&)> bend;
    };
    const std::vector<Case> cases = {
        {"other digest", [](orvelplan::Manifest& m) { m.files[0] = file("Vuro.exe", "otro lanzador"); }},
        {"no entry", [](orvelplan::Manifest& m) { m.files.erase(m.files.begin()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvelplan::Manifest m = catalog();
        c.bend(m);
        Error err = check(m);
        EXPECT_EQ(err.text(), "Vuro.exe SHA inesperado: " + actual);
        EXPECT_TRUE(err.is(base::errGameFile));
    }
    EXPECT_TRUE(sink_->messages().empty());
}

TEST_F(PublicationCheck, RefusesCatalogsThatDoNotVerify) {
    orvelplan::Manifest expired = catalog();
    const auto other = *orvelplan::SigningKey::generate();
    auto otherEnvelope = orvelplan::makeEnvelope(orvelplan::kCatalogTag, *orvelplan::json(catalog()), other);
    ASSERT_TRUE(otherEnvelope);
    std::string tampered = orvelplan::testing::signManifest(catalog());
    tampered[tampered.find("payload_b64") + 20] ^= 1;

    EXPECT_TRUE(check(*otherEnvelope).is(base::errUpdateRejected)) << "other key";
    EXPECT_TRUE(check(tampered).is(base::errUpdateRejected)) << "tampered";
    EXPECT_TRUE(check(orvelplan::testing::signManifest(catalog()), expired.expires_at).is(base::errUpdateRejected))
        << "expired";
    EXPECT_TRUE(check(orvelplan::testing::signManifest(catalog()), expired.issued_at - 301).is(base::errUpdateRejected))
        << "not yet issued";
    EXPECT_TRUE(sink_->messages().empty());
}

TEST_F(PublicationCheck, RefusesAKeyThatIsNotOne) {
    for (const std::string& key : {std::string(), std::string(62, 'a'), std::string(64, 'g')}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(check(orvelplan::testing::signManifest(catalog()), orvelplan::testing::kNow, key));
    }
}

TEST_F(PublicationCheck, RefusesAMissingCatalogFile) {
    Error err =
        checkPublicationCatalog(exe(), dir_.path() / "no-esta.json", dir_.path() / "game",
                                base::hexEncode(orvelplan::testing::testPublic()), kBuild, orvelplan::testing::kNow);
    EXPECT_TRUE(err.is(base::errNotFound)) << err.text();
}

TEST_F(PublicationCheck, ChecksTheGameFolderAgainstTheCatalog) {
    {
        SCOPED_TRACE("client changed");
        dir_.put("game/VuroGame.exe", "otro cliente");
        Error err = check(catalog());
        EXPECT_EQ(err.text(), "VuroGame.exe SHA inesperado: " + upper(orvelplan::sha256Hex("otro cliente")));
        dir_.put("game/VuroGame.exe", kClientBytes);
    }
    {
        SCOPED_TRACE("mods missing");
        fs::remove(dir_.path() / "game/qxmods.dll");
        Error err = check(catalog());
        EXPECT_TRUE(err.is(base::errMissingGameFiles)) << err.text();
        dir_.put("game/qxmods.dll", kModsBytes);
    }
    {
        SCOPED_TRACE("catalog without the mod library");
        orvelplan::Manifest m = catalog();
        m.files.erase(m.files.begin() + 2);
        Error err = check(m);
        EXPECT_TRUE(err.is(base::errUpdateFailed)) << err.text();
    }
}

// Two entries for the launcher differ only in letter case, which a verified
// catalog never holds; reading an unverified one, the last entry counts.
TEST_F(PublicationCheck, SeveralLauncherEntries) {
    orvelplan::Manifest m = catalog();
    m.files.push_back(file("vuro.EXE", "otro lanzador"));
    EXPECT_EQ(catalogLauncherDigest(m), orvelplan::sha256Hex("otro lanzador"));
    m.files.push_back(file("VURO.EXE", kLauncherBytes));
    EXPECT_EQ(catalogLauncherDigest(m), orvelplan::sha256Hex(kLauncherBytes));
    m.files.erase(m.files.begin());
    EXPECT_EQ(catalogLauncherDigest(m), orvelplan::sha256Hex(kLauncherBytes));
    orvelplan::Manifest none = catalog();
    none.files.erase(none.files.begin());
    EXPECT_EQ(catalogLauncherDigest(none), "");

    Error err = check(m);
    EXPECT_TRUE(err.is(base::errUpdateRejected)) << err.text();
}

TEST_F(PublicationCheck, ABuildWithoutAnUpdateKeyRefusesEveryCatalog) {
    if (updatingBuild()) GTEST_SKIP() << "this build carries an update key";
    dir_.put("catalog.json", orvelplan::testing::signManifest(catalog()));
    Error err = checkPublicationCatalog(exe(), base::pathText(dir_.path() / "catalog.json"),
                                        base::pathText(dir_.path() / "game"));
    EXPECT_TRUE(err);
    EXPECT_TRUE(sink_->messages().empty());
}

}  // namespace
}  // namespace launcher
