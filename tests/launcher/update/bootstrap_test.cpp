// The self-replacement over fake processes and a manual clock, with the
// real engine on real folders: the helper's runs, the new launcher's
// confirmation and wait, the helper copy, and the command lines.
#include "launcher/update/bootstrap.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/shared_errors.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_recover.h"
#include "orvelplan/store/install_lock.h"
#include "orvelplan/store/store_layout.h"
#include "tests/launcher/bootstrap_fixture.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using base::Error;
using boottest::FakeSystem;
using boottest::SelfUpdateFolder;
using boottest::treeOf;
namespace store = orvelplan::store;

constexpr std::intptr_t kParent = 1234;

bool lockFree(const base::Path& root) {
    auto lock = orvelplan::installLock(root);
    return lock.has_value();
}

// A helper that gave up: the abort and health files went with it, the lock is
// free and the journal stays at apply for the next start, which undoes
// everything.
void expectLeftForTheNextStart(SelfUpdateFolder& f) {
    EXPECT_TRUE(f.storeNames("health-").empty());
    EXPECT_TRUE(lockFree(f.root()));
    auto j = f.journal();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->phase, "apply");
    EXPECT_TRUE(j->self);
    ASSERT_FALSE(orvelplan::Recover(f.in));
    EXPECT_EQ(f.game(), treeOf(f.files40));
}

// Whether a file was made with the permission bits wanted; Windows keeps
// only whether it may be written.
bool madeWith(const fs::path& p, fs::perms wanted) {
    const fs::perms actual = fs::status(p).permissions();
#ifdef _WIN32
    return (actual & fs::perms::owner_write) == (wanted & fs::perms::owner_write);
#else
    return (actual & fs::perms::all) == wanted;
#endif
}

bool hasLine(const std::vector<std::string>& lines, std::string_view prefix) {
    for (const auto& l : lines) {
        if (l.starts_with(prefix)) return true;
    }
    return false;
}

// The new launcher as the helper sees it: started with --boot-health, it
// checks the open transaction and its own bytes and writes the health file.
struct healthyLauncher {
    SelfUpdateFolder& f;
    std::vector<std::string> seen;  // what it found, for the checks afterwards
    base::Result<processId> operator()(const processStart& s) {
        if (s.arguments.size() != 3) return base::fail(Error::make("argumentos inesperados"));
        const std::string& token = s.arguments[1];
        auto j = f.journal();
        seen.push_back(j ? j->phase + (j->self ? " self" : "") : "sin journal");
        seen.push_back(f.dir.get("Vuro.exe"));
        seen.push_back(lockFree(f.root()) ? "bloqueo libre" : "bloqueo tomado");
        if (Error err =
                orvelplan::VerifyPendingBootstrap(f.in, ".", f.plan.next.anchor.sequence, f.plan.next.anchor.digest)) {
            return base::fail(err);
        }
        if (Error err = orvelplan::WriteBootstrapACK(f.in, token)) return base::fail(err);
        return processId{4100};
    }
};

TEST(BootstrapHelper, AppliesTheSelfTransactionOnceTheNewLauncherIsHealthy) {
    SelfUpdateFolder f;
    FakeSystem sys;
    healthyLauncher launcher{f, {}};
    sys.onStart = [&](const processStart& s) { return launcher(s); };

    Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), f.plan.id, "1234", false);
    ASSERT_FALSE(err) << err.text();

    // The new launcher was started once, as the hand-over says, and found
    // the transaction open with itself in place and the lock held.
    ASSERT_EQ(sys.started.size(), 1u);
    const processStart& s = sys.started[0];
    EXPECT_EQ(s.program, f.root() / "Vuro.exe");
    EXPECT_EQ(s.folder, f.root());
    EXPECT_FALSE(s.parentHandle);
    ASSERT_EQ(s.arguments.size(), 3u);
    EXPECT_EQ(s.arguments[0], "--boot-health");
    EXPECT_TRUE(handoffToken(s.arguments[1])) << s.arguments[1];
    EXPECT_EQ(s.arguments[2], "15");
    EXPECT_EQ(launcher.seen, (std::vector<std::string>{"apply self", "lanzador 41", "bloqueo tomado"}));

    // Committed and finished: release 41 everywhere, nothing of the hand-over left.
    EXPECT_FALSE(f.has(store::kJournal));
    EXPECT_EQ(f.game(), treeOf(f.files41));
    auto active = f.in.Current();
    ASSERT_TRUE(active && *active);
    EXPECT_EQ(**active, f.next());
    EXPECT_TRUE(f.storeNames("health-").empty());
    EXPECT_TRUE(lockFree(f.root()));
    EXPECT_EQ(sys.closedParents, std::vector<std::intptr_t>{kParent});
    EXPECT_TRUE(hasLine(sys.logs, "updater trusted=")) << ::testing::PrintToString(sys.logs);
}

TEST(BootstrapHelper, NewLauncherThatEndsWithoutHealthLeavesTheTransactionOpen) {
    SelfUpdateFolder f;
    FakeSystem sys;
    std::vector<std::string> abortSeen;
    sys.processState = [&] {
        // What the ended launcher would find in the store at each look.
        for (const std::string& name : f.storeNames("health-")) {
            if (!name.ends_with(".abort")) continue;
            const fs::path p = f.root() / store::kFolder / name;
            abortSeen.push_back(
                f.dir.get(std::string(store::kFolder) + "/" + name) +
                (madeWith(p, fs::perms::owner_read | fs::perms::owner_write) ? " 0600" : " otros permisos"));
        }
        return kWaitEnded;
    };

    Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), f.plan.id, "1234", false);
    EXPECT_TRUE(err.is(errNewLauncherNotStarted)) << err.text();
    EXPECT_EQ(err.text(), "el nuevo lanzador no arranco");
    EXPECT_EQ(abortSeen, std::vector<std::string>{"abort 0600"});

    expectLeftForTheNextStart(f);
}

TEST(BootstrapHelper, SilentNewLauncherFailsAfterThirtySecondsAndGetsFiveToEnd) {
    SelfUpdateFolder f;
    FakeSystem sys;
    base::MonoTime startedAt{}, abortAt{};
    bool aborted = false;
    sys.onStart = [&](const processStart&) {
        startedAt = sys.now();
        return base::Result<processId>(4100);
    };
    sys.processState = [&] {
        for (const std::string& name : f.storeNames("health-")) {
            if (aborted || !name.ends_with(".abort")) continue;
            aborted = true;
            abortAt = sys.now();
        }
        return kWaitTimeout;  // alive, showing a message nobody answers
    };

    Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), f.plan.id, "1234", false);
    EXPECT_TRUE(err.is(errNewLauncherUnhealthy)) << err.text();
    EXPECT_EQ(err.text(), "el nuevo lanzador no confirmo salud; cierra su ventana y reintenta recuperacion");
    ASSERT_TRUE(aborted);
    EXPECT_EQ(abortAt - startedAt, std::chrono::seconds(30));
    EXPECT_EQ(sys.now() - abortAt, std::chrono::seconds(5));
    for (auto d : sys.sleeps) EXPECT_LE(d, std::chrono::milliseconds(100));
    EXPECT_TRUE(f.storeNames("health-").empty());
    auto j = f.journal();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->phase, "apply");
}

// The new launcher's start and what the helper reads of it: each way it can
// fail leaves the transaction open, and the helper's files go with it.
TEST(BootstrapHelper, AcknowledgementFailuresLeaveTheTransactionOpen) {
    const Error refused = Error::make("sin permiso para arrancar");
    const Error unreadable = Error::make("estado ilegible");
    struct Case {
        const char* name;
        std::function<base::Result<processId>(const processStart&)> start;
        std::function<base::Result<std::uint32_t>()> state;
        Error want;
        bool aborted;  // the abort file was written for a launcher that may run
    };
    const std::vector<Case> cases = {
        {"cannot start", [&](const processStart&) -> base::Result<processId> { return base::fail(refused); },
         [] { return base::Result<std::uint32_t>(kWaitTimeout); }, refused, false},
        {"exits at once", [](const processStart&) { return base::Result<processId>(4100); },
         [] { return base::Result<std::uint32_t>(kWaitEnded); }, errNewLauncherNotStarted, true},
        {"state cannot be read", [](const processStart&) { return base::Result<processId>(4100); },
         [&]() -> base::Result<std::uint32_t> { return base::fail(unreadable); }, errNewLauncherNotStarted, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelfUpdateFolder f;
        FakeSystem sys;
        std::vector<std::string> atStart;  // the store's hand-over files when the start was asked for
        sys.onStart = [&](const processStart& s) {
            atStart = f.storeNames("health-");
            return c.start(s);
        };
        bool abortSeen = false;
        sys.processState = [&] {
            for (const std::string& name : f.storeNames("health-")) abortSeen = abortSeen || name.ends_with(".abort");
            return c.state();
        };

        Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), f.plan.id, "1234", false);
        EXPECT_TRUE(err.is(c.want)) << err.text();
        if (c.want.sameAs(errNewLauncherNotStarted)) {
            EXPECT_EQ(err.text(), "el nuevo lanzador no arranco");
        }
        if (!c.state()) {
            EXPECT_TRUE(err.is(unreadable)) << err.text();
        }
        ASSERT_EQ(sys.started.size(), 1u);
        // The helper said who it was before the start.
        ASSERT_EQ(atStart.size(), 1u);
        const std::string token = sys.started[0].arguments.at(1);
        EXPECT_EQ(std::string(store::kFolder) + "/" + atStart[0], store::healthHelperFile(token));
        EXPECT_EQ(abortSeen, c.aborted);
        // No waiting for a launcher that is not there.
        EXPECT_TRUE(sys.sleeps.empty());

        expectLeftForTheNextStart(f);
    }
}

TEST(BootstrapHelper, HelperRecordNamesTheHelperUntilItEnds) {
    SelfUpdateFolder f;
    FakeSystem sys;
    std::string record;
    sys.onStart = [&](const processStart& s) {
        record = f.dir.get(store::healthHelperFile(s.arguments.at(1)));
        return healthyLauncher{f, {}}(s);
    };
    Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), f.plan.id, "1234", false);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(record, "{\"pid\":4242,\"born\":" + std::to_string(FakeSystem::kBorn) + "}");
    EXPECT_TRUE(f.storeNames("health-").empty());
}

TEST(BootstrapHelper, ParentThatDoesNotEndStopsTheHelperBeforeTheLock) {
    const Error waitFailed = Error::make("espera fallida");
    struct Case {
        const char* name;
        base::Result<bool> answer;
        base::MonoTime::duration elapsed;
    };
    const std::vector<Case> cases = {
        {"never ends", base::Result<bool>(false), std::chrono::seconds(60)},
        {"wait fails", base::fail(waitFailed), std::chrono::seconds(0)},
    };
    for (const Case& c : cases) {
        SelfUpdateFolder f;
        FakeSystem sys;
        sys.parentEnded = [&] { return c.answer; };
        const base::MonoTime before = sys.now();
        Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), f.plan.id, "1234", false);
        EXPECT_TRUE(err.is(errPreviousLauncherRunning)) << c.name << ": " << err.text();
        EXPECT_EQ(err.text(), "el lanzador anterior no termino") << c.name;
        if (!c.answer) {
            EXPECT_TRUE(err.is(waitFailed)) << c.name;
        }
        EXPECT_EQ(sys.now() - before, c.elapsed) << c.name;
        for (auto d : sys.parentWaits) EXPECT_LE(d, std::chrono::milliseconds(100)) << c.name;
        EXPECT_EQ(sys.lockCalls, 0) << c.name;
        EXPECT_TRUE(sys.started.empty()) << c.name;
        EXPECT_EQ(sys.closedParents, std::vector<std::intptr_t>{kParent}) << c.name;
        EXPECT_FALSE(f.has(store::kJournal)) << c.name;
    }
}

TEST(BootstrapHelper, ParentHandleMustBeDecimal) {
    for (const char* text : {"", "12a", "-4", " 12", "0x10", "99999999999999999999999"}) {
        SelfUpdateFolder f;
        FakeSystem sys;
        Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), f.plan.id, text, false);
        EXPECT_TRUE(err.is(base::errInvalid)) << text << ": " << err.text();
        EXPECT_TRUE(sys.parentWaits.empty()) << text;
        EXPECT_TRUE(sys.closedParents.empty()) << text;
        EXPECT_EQ(sys.lockCalls, 0) << text;
    }
}

TEST(BootstrapHelper, PlanThatIsNotThePreparedOneIsRejected) {
    for (const char* id : {"", "00000000000000000000000000000000", "../tx", "ZZ"}) {
        SelfUpdateFolder f;
        FakeSystem sys;
        Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), id, "1234", false);
        EXPECT_TRUE(err.is(errHelperReleaseRejected)) << id << ": " << err.text();
        EXPECT_EQ(err.text(), "release del helper rechazada") << id;
        EXPECT_TRUE(sys.started.empty()) << id;
        EXPECT_FALSE(f.has(store::kJournal)) << id;
        EXPECT_EQ(f.game(), treeOf(f.files40)) << id;
        EXPECT_TRUE(lockFree(f.root())) << id;
    }
}

TEST(BootstrapHelper, RunningGameStopsTheHelperUnderTheLock) {
    SelfUpdateFolder f;
    FakeSystem sys;
    bootstrapOps ops = sys.ops(f.settings());
    bool lockedWhenAsked = false;
    ops.update.checkClosed = [&](const base::Path& root) {
        lockedWhenAsked = !lockFree(root);
        return base::errCloseGameBeforeUpdate;
    };
    Error err = applyHelper(ops, base::pathText(f.root()), f.plan.id, "1234", false);
    EXPECT_TRUE(err.is(base::errCloseGameBeforeUpdate)) << err.text();
    EXPECT_TRUE(lockedWhenAsked);
    EXPECT_TRUE(sys.started.empty());
    EXPECT_FALSE(f.has(store::kJournal));
    EXPECT_TRUE(lockFree(f.root()));
}

TEST(BootstrapHelper, OtherLauncherHoldingTheLockStopsTheHelper) {
    SelfUpdateFolder f;
    FakeSystem sys;
    auto held = orvelplan::installLock(f.root());
    ASSERT_TRUE(held);
    Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), f.plan.id, "1234", false);
    EXPECT_TRUE(err.is(base::errOtherLauncherOpen)) << err.text();
    EXPECT_TRUE(sys.started.empty());
    EXPECT_FALSE(f.has(store::kJournal));
}

TEST(BootstrapHelper, RecoveryRestoresTheOldLauncherAndStartsItWithoutArguments) {
    SelfUpdateFolder f;
    f.stopAtAcknowledge();
    ASSERT_EQ(f.dir.get("Vuro.exe"), "lanzador 41");
    FakeSystem sys;
    bool freeAtStart = false;
    std::string launcherAtStart;
    sys.onStart = [&](const processStart&) {
        freeAtStart = lockFree(f.root());
        launcherAtStart = f.dir.get("Vuro.exe");
        return base::Result<processId>(4100);
    };

    Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), "", "1234", true);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(sys.started.size(), 1u);
    const processStart& s = sys.started[0];
    EXPECT_EQ(s.program, f.root() / "Vuro.exe");
    EXPECT_TRUE(s.arguments.empty());
    EXPECT_EQ(s.folder, f.root());
    EXPECT_FALSE(s.parentHandle);
    EXPECT_TRUE(freeAtStart);
    EXPECT_EQ(launcherAtStart, "lanzador 40");
    EXPECT_FALSE(f.has(store::kJournal));
    EXPECT_EQ(f.game(), treeOf(f.files40));
    EXPECT_EQ(sys.closedParents, std::vector<std::intptr_t>{kParent});
}

TEST(BootstrapHelper, RecoveryWithNothingOpenOnlyRestarts) {
    SelfUpdateFolder f;
    FakeSystem sys;
    Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), "", "1234", true);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(sys.started.size(), 1u);
    EXPECT_TRUE(sys.started[0].arguments.empty());
    EXPECT_EQ(f.game(), treeOf(f.files40));
}

TEST(BootstrapHelper, FailedRestartAfterRecoveryIsReturned) {
    SelfUpdateFolder f;
    FakeSystem sys;
    const Error refused = Error::make("sin permiso");
    sys.onStart = [&](const processStart&) -> base::Result<processId> { return base::fail(refused); };
    Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), "", "1234", true);
    EXPECT_TRUE(err.is(refused)) << err.text();
    EXPECT_TRUE(lockFree(f.root()));
}

// --- A new launcher left suspended by a helper cut short ---

TEST(BootstrapOrphan, OnlyASuspendedLauncherOfThisFolderThatTheHelperCreatedIsAnOrphan) {
    const base::Path file = base::pathFromText("C:\\Juegos\\Vuro\\Vuro.exe");
    const helperRecord helper{4242, 1000};
    const launcherProcess orphan{77, 4242, 1000, "C:\\Juegos\\Vuro\\Vuro.exe", true};
    struct Case {
        const char* name;
        std::function<void(launcherProcess&, helperRecord&)> change;
        bool want;
    };
    const std::vector<Case> cases = {
        {"created by the helper, never ran", [](launcherProcess&, helperRecord&) {}, true},
        {"path in other letter case", [](launcherProcess& p, helperRecord&) { p.image = "c:\\JUEGOS\\vuro\\vuro.EXE"; },
         true},
        {"born after the helper", [](launcherProcess& p, helperRecord&) { p.born = 5000; }, true},
        {"running", [](launcherProcess& p, helperRecord&) { p.suspended = false; }, false},
        {"another parent", [](launcherProcess& p, helperRecord&) { p.parent = 4243; }, false},
        {"born before the helper (its id was used before)", [](launcherProcess& p, helperRecord&) { p.born = 999; },
         false},
        {"another folder's launcher", [](launcherProcess& p, helperRecord&) { p.image = "C:\\Juegos\\Otro\\Vuro.exe"; },
         false},
        {"a copy in the store", [](launcherProcess& p, helperRecord&) {
             p.image = "C:\\Juegos\\Vuro\\.update\\helper-1-0123456789abcdef.exe";
         }, false},
        {"no helper recorded", [](launcherProcess& p, helperRecord& h) { h.pid = 0; p.parent = 0; }, false},
    };
    for (const Case& c : cases) {
        launcherProcess p = orphan;
        helperRecord h = helper;
        c.change(p, h);
        EXPECT_EQ(orphanLauncher(p, h, file), c.want) << c.name;
    }
}

struct OrphanCase : ::testing::Test {
    SelfUpdateFolder f;
    FakeSystem sys;
    const std::string token = std::string(32, '9');
    std::string launcherPath() const { return base::pathText(f.root() / "Vuro.exe"); }
    void record(std::int64_t pid, std::uint64_t born) {
        f.dir.put(store::healthHelperFile(token),
                  "{\"pid\":" + std::to_string(pid) + ",\"born\":" + std::to_string(born) + "}");
    }
};

TEST_F(OrphanCase, EndsTheOrphanOnlyAndRemovesTheRecord) {
    record(900, 500);
    sys.launchers = {
        {71, 900, 600, launcherPath(), true},   // the orphan
        {72, 900, 600, launcherPath(), false},  // one that runs: not ours to end
        {73, 901, 600, launcherPath(), true},   // someone else's
    };
    Error err = endOrphanLaunchers(sys.ops(f.settings()), f.in, f.root());
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(sys.ended, (std::vector<std::pair<processId, fileTime>>{{71, 600}}));
    EXPECT_EQ(sys.logs, std::vector<std::string>{"updater: lanzador suspendido terminado pid=71"});
    EXPECT_TRUE(f.storeNames("health-").empty());
}

TEST_F(OrphanCase, RecordsThatCannotBeActedOnStay) {
    const Error denied = Error::make("acceso denegado");
    struct Case {
        const char* name;
        std::string record;  // empty: a readable one for helper 900
        std::function<base::Result<bool>(processId, fileTime)> end;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"cannot be ended", "", [&](processId, fileTime) -> base::Result<bool> { return base::fail(denied); }, true},
        {"gone meanwhile", "", [](processId, fileTime) { return base::Result<bool>(false); }, false},
        {"record unreadable", "{\"pid\":\"novecientos\"}", [](processId, fileTime) { return base::Result<bool>(true); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sys.ended.clear();
        sys.logs.clear();
        if (c.record.empty()) {
            record(900, 500);
        } else {
            f.dir.put(store::healthHelperFile(token), c.record);
        }
        sys.launchers = {{71, 900, 600, launcherPath(), true}};
        sys.onEnd = c.end;
        Error err = endOrphanLaunchers(sys.ops(f.settings()), f.in, f.root());
        EXPECT_EQ(static_cast<bool>(err), c.kept) << err.text();
        EXPECT_EQ(f.has(store::healthHelperFile(token)), c.kept);
        EXPECT_TRUE(sys.logs.empty());
        if (c.record.empty()) {
            EXPECT_EQ(sys.ended.size(), 1u);
        } else {
            EXPECT_TRUE(sys.ended.empty());
        }
        std::error_code ec;
        fs::remove(f.root() / store::healthHelperFile(token), ec);
    }
}

TEST_F(OrphanCase, RecoveryHelperEndsTheOrphanBeforeItRecovers) {
    f.stopAtAcknowledge();
    record(900, 500);
    sys.launchers = {{71, 900, 600, launcherPath(), true}};
    std::string launcherAtEnd;
    sys.onEnd = [&](processId, fileTime) {
        launcherAtEnd = f.dir.get("Vuro.exe");
        return base::Result<bool>(true);
    };
    Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), "", "1234", true);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(launcherAtEnd, "lanzador 41");  // before recovery touched it
    EXPECT_EQ(sys.ended.size(), 1u);
    EXPECT_FALSE(f.has(store::kJournal));
    EXPECT_EQ(f.game(), treeOf(f.files40));
    EXPECT_TRUE(f.storeNames("health-").empty());
    EXPECT_TRUE(f.storeNames("aside-").empty());
}

TEST_F(OrphanCase, OrphanThatCannotBeEndedDoesNotStopRecovery) {
    f.stopAtAcknowledge();
    record(900, 500);
    sys.launchers = {{71, 900, 600, launcherPath(), true}};
    sys.onEnd = [](processId, fileTime) -> base::Result<bool> { return base::fail(Error::make("acceso denegado")); };
    Error err = applyHelper(sys.ops(f.settings()), base::pathText(f.root()), "", "1234", true);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(f.game(), treeOf(f.files40));
    EXPECT_TRUE(hasLine(sys.logs, "updater: lanzador suspendido pendiente: \"acceso denegado\""))
        << ::testing::PrintToString(sys.logs);
    EXPECT_TRUE(f.has(store::healthHelperFile(token)));
}

// --- The new launcher's side ---

TEST(BootstrapConfirm, MalformedTokenIsRefusedBeforeAnythingIsWritten) {
    const std::string good(32, 'a');
    const std::vector<std::string> tokens = {std::string(31, '0'),       std::string(33, '0'),
                                             std::string(32, 'A'),       "0123456789ABCDEF0123456789abcdef",
                                             std::string(31, 'a') + "g", ""};
    for (const std::string& token : tokens) {
        SelfUpdateFolder f;
        f.stopAtAcknowledge();
        FakeSystem sys;
        auto lock = confirmBootstrapHandoff(sys.ops(f.settings()), f.root(), token);
        ASSERT_FALSE(lock) << token;
        EXPECT_TRUE(lock.error().is(errBadHandshake)) << token << ": " << lock.error().text();
        EXPECT_EQ(lock.error().text(), "handshake de bootstrap invalido");
        EXPECT_TRUE(f.storeNames("health-").empty()) << token;
        EXPECT_TRUE(sys.logs.empty()) << token;
    }
    EXPECT_TRUE(handoffToken(good));
}

TEST(BootstrapConfirm, FolderWithoutActiveReleaseIsRefused) {
    orvelplan::testing::GameFolder empty("vuro-boot-empty");
    SelfUpdateFolder f;  // only for its settings
    FakeSystem sys;
    auto lock = confirmBootstrapHandoff(sys.ops(f.settings()), empty.dir.path(), std::string(32, 'c'));
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(errNoActiveRelease)) << lock.error().text();
    EXPECT_EQ(lock.error().text(), "falta release activa");
}

TEST(BootstrapConfirm, LauncherWithoutOpenSelfTransactionIsRefusedWithoutHealthFile) {
    SelfUpdateFolder f;  // release 40 active, nothing activated
    FakeSystem sys;
    const std::string token(32, 'd');
    auto lock = confirmBootstrapHandoff(sys.ops(f.settings()), f.root(), token);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(base::errUpdateRejected)) << lock.error().text();
    EXPECT_FALSE(lock.error().is(base::errCanceled));
    EXPECT_TRUE(f.storeNames("health-").empty());
}

TEST(BootstrapConfirm, ConfirmsHealthAndKeepsTheLockOnceTheHelperHasCommitted) {
    SelfUpdateFolder f;
    f.stopAtAcknowledge();
    FakeSystem sys;
    const std::string token = "0123456789abcdef0123456789abcdef";
    std::string healthAtCommit;
    int pauses = 0;
    sys.onSleep = [&] {
        if (++pauses != 3) return;
        healthAtCommit = f.dir.get(store::healthFile(token));
        f.commitPending();
    };
    auto lock = confirmBootstrapHandoff(sys.ops(f.settings()), f.root(), token);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(lock->held());
    EXPECT_FALSE(lockFree(f.root()));
    EXPECT_EQ(healthAtCommit, token);
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(sys.logs, (std::vector<std::string>{"updater: salud de bootstrap confirmada",
                                                  "updater: traspaso de bootstrap completado pid=4242"}));
    lock->release();
    EXPECT_TRUE(lockFree(f.root()));
}

TEST(BootstrapConfirm, AbortFileEndsTheWaitAsACancellation) {
    SelfUpdateFolder f;
    f.stopAtAcknowledge();
    FakeSystem sys;
    const std::string token(32, 'e');
    sys.onSleep = [&] { f.dir.put(store::healthAbortFile(token), "abort"); };
    auto lock = confirmBootstrapHandoff(sys.ops(f.settings()), f.root(), token);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().sameAs(base::errCanceled)) << lock.error().text();
    ASSERT_EQ(sys.logs.size(), 2u);
    EXPECT_EQ(sys.logs[0], "updater: salud de bootstrap confirmada");
    EXPECT_TRUE(sys.logs[1].starts_with("updater: traspaso de bootstrap cancelado: ")) << sys.logs[1];
    EXPECT_NE(sys.logs[1].find("el ayudante cancelo el traspaso de bootstrap"), std::string::npos) << sys.logs[1];
    EXPECT_EQ(sys.sleeps.size(), 1u);
    EXPECT_TRUE(lockFree(f.root()));
}

TEST(BootstrapConfirm, JournalThatStaysTimesOutAfterFortySeconds) {
    SelfUpdateFolder f;
    f.stopAtAcknowledge();
    FakeSystem sys;
    const base::MonoTime before = sys.now();
    auto lock = confirmBootstrapHandoff(sys.ops(f.settings()), f.root(), std::string(32, 'f'));
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().sameAs(base::errCanceled)) << lock.error().text();
    EXPECT_EQ(sys.now() - before, std::chrono::seconds(40));
    for (auto d : sys.sleeps) EXPECT_LE(d, std::chrono::milliseconds(100));
    ASSERT_EQ(sys.logs.size(), 2u);
    EXPECT_NE(sys.logs[1].find("tiempo de traspaso de bootstrap agotado"), std::string::npos) << sys.logs[1];
    EXPECT_TRUE(lockFree(f.root()));
    EXPECT_TRUE(f.has(store::kJournal));
}

// --- Waiting for the helper, directly ---

struct AwaitCase : ::testing::Test {
    SelfUpdateFolder f;
    FakeSystem sys;
    const std::string token = std::string(32, '7');
    void SetUp() override { f.stopAtAcknowledge(); }
    base::Result<orvelplan::InstallLock> await(std::chrono::seconds limit = std::chrono::seconds(40)) {
        return awaitBootstrapHandoff(sys.ops(f.settings()), f.in, f.root(), token, sys.now() + limit, f.next());
    }
};

TEST_F(AwaitCase, HelperThatUndoesTheTransactionChangesTheActiveRelease) {
    sys.onSleep = [&] {
        if (f.has(store::kJournal)) {
            ASSERT_FALSE(orvelplan::Recover(f.in));
        }
    };
    auto lock = await();
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(errActiveChangedInHandoff)) << lock.error().text();
    EXPECT_EQ(lock.error().text(), "cambio la release activa durante el traspaso de bootstrap");
    EXPECT_TRUE(lockFree(f.root()));
}

TEST_F(AwaitCase, LockHeldByTheHelperIsWaitedFor) {
    auto helper = orvelplan::installLock(f.root());
    ASSERT_TRUE(helper);
    int pauses = 0;
    sys.onSleep = [&] {
        if (++pauses == 5) {
            f.commitPending();
            helper->release();
        }
    };
    auto lock = await();
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(pauses, 5);
    EXPECT_EQ(sys.lockCalls, 6);
}

TEST_F(AwaitCase, OtherLockFailureIsReturnedAtOnce) {
    sys.lock = [](const base::Path&) -> base::Result<orvelplan::InstallLock> {
        return base::fail(orvelplan::errUnsafeLockFile);
    };
    auto lock = await();
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(orvelplan::errUnsafeLockFile)) << lock.error().text();
    EXPECT_TRUE(sys.sleeps.empty());
}

TEST_F(AwaitCase, AbortFileWinsOverAFreeLock) {
    f.commitPending();
    f.dir.put(store::healthAbortFile(token), "abort");
    auto lock = await();
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(errHandoffAborted)) << lock.error().text();
    EXPECT_TRUE(lockFree(f.root()));
}

TEST_F(AwaitCase, DeadlineAlreadyPassedStillLooksOnce) {
    f.commitPending();
    auto lock = await(std::chrono::seconds(0));
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(lock->held());
    EXPECT_TRUE(sys.sleeps.empty());
}

// --- Both sides at once: the helper and a new launcher that really confirms ---

TEST(BootstrapHandoff, HelperAndNewLauncherHandOverTheLock) {
    SelfUpdateFolder f;
    FakeSystem helperSys, launcherSys;
    std::mutex mu;
    std::condition_variable cv;
    bool healthy = false, helperDone = false;
    base::Result<orvelplan::InstallLock> launcherLock = base::fail(Error::make("sin empezar"));
    std::thread newLauncher;

    const updaterSettings settings = f.settings();
    bootstrapOps launcherOps = launcherSys.ops(settings);
    launcherOps.log = [&](std::string_view line) {
        std::lock_guard lock(mu);
        launcherSys.logs.emplace_back(line);
        if (line == "updater: salud de bootstrap confirmada") healthy = true;
        cv.notify_all();
    };
    // The new launcher pauses until the helper has ended.
    launcherOps.sleep = [&](std::chrono::nanoseconds d) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return helperDone; });
        launcherSys.clock.advance(d);
    };
    // The helper pauses until the new launcher has confirmed.
    bootstrapOps helperOps = helperSys.ops(settings);
    helperOps.sleep = [&](std::chrono::nanoseconds d) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return healthy; });
        helperSys.clock.advance(d);
    };
    helperOps.start = [&](const processStart& s) -> base::Result<processHandlePtr> {
        helperSys.started.push_back(s);
        const std::string token = s.arguments.at(1);
        newLauncher = std::thread([&, token] { launcherLock = confirmBootstrapHandoff(launcherOps, f.root(), token); });
        return std::make_unique<boottest::fakeProcess>(4100, [] { return base::Result<std::uint32_t>(kWaitTimeout); });
    };

    Error err = applyHelper(helperOps, base::pathText(f.root()), f.plan.id, "1234", false);
    {
        std::lock_guard lock(mu);
        helperDone = true;
        cv.notify_all();
    }
    if (newLauncher.joinable()) newLauncher.join();
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(launcherLock) << launcherLock.error().text();
    EXPECT_TRUE(launcherLock->held());
    EXPECT_EQ(launcherSys.logs, (std::vector<std::string>{"updater: salud de bootstrap confirmada",
                                                          "updater: traspaso de bootstrap completado pid=4242"}));
    EXPECT_FALSE(f.has(store::kJournal));
    EXPECT_EQ(f.game(), treeOf(f.files41));
    EXPECT_TRUE(f.storeNames("health-").empty());
    EXPECT_FALSE(lockFree(f.root()));
}

// --- The helper copy ---

struct HelperCopy : ::testing::Test {
    SelfUpdateFolder f;
    FakeSystem sys;
    testsupport::TempDir bin{"vuro-boot-bin"};
    const std::string bytes = std::string("MZ\x90\0\x03", 5) + std::string(100000, '\x7f');
    void SetUp() override {
        bin.put("Vuro.exe", bytes);
        sys.exe = bin.path() / "Vuro.exe";
    }
    std::string copyName() const { return std::string(store::kFolder) + "/helper-4242-0123456789abcdef.exe"; }
};

TEST_F(HelperCopy, CopiesTheRunningExecutableAndStartsItWithTheParentHandle) {
    struct Case {
        const char* mode;
        std::string plan;
    };
    for (const Case& c : {Case{"--apply", f.plan.id}, Case{"--recover", ""}}) {
        sys.started.clear();
        std::error_code ec;
        fs::remove(f.root() / copyName(), ec);
        Error err = startHelper(sys.ops(f.settings()), f.root(), c.plan, c.mode);
        ASSERT_FALSE(err) << c.mode << ": " << err.text();
        EXPECT_EQ(f.dir.get(copyName()), bytes) << c.mode;
        EXPECT_TRUE(madeWith(f.root() / copyName(), fs::perms::owner_all)) << c.mode;
        ASSERT_EQ(sys.started.size(), 1u) << c.mode;
        const processStart& s = sys.started[0];
        EXPECT_EQ(s.program, f.root() / ".update" / "helper-4242-0123456789abcdef.exe") << c.mode;
        EXPECT_EQ(s.arguments, (std::vector<std::string>{c.mode, base::pathText(f.root()), c.plan})) << c.mode;
        EXPECT_EQ(s.folder, f.root()) << c.mode;
        EXPECT_TRUE(s.parentHandle) << c.mode;
    }
}

TEST_F(HelperCopy, ExistingCopyIsNeverOverwritten) {
    f.dir.put(copyName(), "otro");
    Error err = startHelper(sys.ops(f.settings()), f.root(), f.plan.id, "--apply");
    EXPECT_TRUE(err.is(base::errExists)) << err.text();
    EXPECT_EQ(f.dir.get(copyName()), "otro");
    EXPECT_TRUE(sys.started.empty());
}

TEST_F(HelperCopy, FailedStartIsReturned) {
    const Error refused = Error::make("sin permiso");
    sys.onStart = [&](const processStart&) -> base::Result<processId> { return base::fail(refused); };
    Error err = startHelper(sys.ops(f.settings()), f.root(), f.plan.id, "--apply");
    EXPECT_TRUE(err.is(refused)) << err.text();
}

// --- Command lines ---

TEST(BootstrapCommandLine, ArgumentsAreQuotedForTheWindowsSplitter) {
    struct Case {
        std::string arg, quoted;
    };
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"--apply", "--apply"},
        {"C:\\Juegos\\Vuro", "C:\\Juegos\\Vuro"},
        {"C:\\Mis Juegos\\Vuro", "\"C:\\Mis Juegos\\Vuro\""},
        {"C:\\Mis Juegos\\", "\"C:\\Mis Juegos\\\\\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"tab\there", "\"tab\there\""},
        {"a\\\\b", "a\\\\b"},
    };
    for (const Case& c : cases) EXPECT_EQ(quoteArgument(c.arg), c.quoted) << c.arg;

    const std::vector<std::string> args = {"--recover", "C:\\Mis Juegos\\Vuro", "", "196"};
    EXPECT_EQ(commandLine("C:\\Mis Juegos\\Vuro\\.update\\helper-1-00.exe", args),
              "\"C:\\Mis Juegos\\Vuro\\.update\\helper-1-00.exe\" --recover \"C:\\Mis Juegos\\Vuro\" \"\" 196");
}

}  // namespace
}  // namespace launcher
