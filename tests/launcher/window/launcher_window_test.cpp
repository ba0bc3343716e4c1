#include "launcher/window/launcher_window.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "orvelplan/store/install_lock.h"
#include "tests/launcher/heap_watch.h"
#include "tests/launcher/log_capture.h"
#include "tests/launcher/wait_until.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using base::Error;
using testsupport::waitUntil;

const std::string kPinA(64, 'a');
const std::string kPinB(64, 'b');
const std::string kDeviceKey = "VR1_12_" + std::string(64, 'c');
const std::string kNetwork = "No se pudo conectar de forma segura. Reintenta en unos momentos.";
const std::string kUnsafe = "No se pudo verificar la actualización. Contacta al administrador para continuar.";
const std::string kTracking = "El lanzador dejó de seguir el juego. Si el juego sigue abierto, puedes seguir jugando.";
const std::string kGameError = "El juego se cerró con un error. Reintenta o contacta al administrador.";

std::string accountIni(const std::string& url = "https://cuentas.example:8443", const std::string& pin = kPinA,
                       const std::string& trust = "") {
    std::string s = "[orvel]\nmode=account\nservice_url=" + url + "\n";
    if (!pin.empty()) s += "spki_sha256=" + pin + "\n";
    if (!trust.empty()) s += "trust=" + trust + "\n";
    return s;
}

config parsed(const std::string& ini) {
    config c;
    Error err = parseConfig(ini, c);
    EXPECT_FALSE(err) << err.text();
    return c;
}

webCommand command(std::string type) {
    webCommand cmd;
    cmd.Type = std::move(type);
    return cmd;
}

// A gate a fake operation waits at until the test opens it (or the scope
// ends).
struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;

    // true when opened, false when ctx ended first.
    bool pass(const base::Context& ctx) {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        while (!open) {
            if (ctx.done()) return false;
            cv.wait_for(lock, 2ms);
        }
        return true;
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    bool awaitEntered() {
        return waitUntil([&] {
            std::lock_guard lock(mu);
            return entered;
        });
    }
};

// The window with every outside operation faked, and a small message loop
// run by the test thread (the window thread of these tests).
class WindowTest : public ::testing::Test {
public:
    WindowTest() {
        base::logger().setSink(log_);
        settings = parsed(accountIni());

        ops.postMessage = [this](std::uint32_t message, std::uintptr_t param) {
            std::lock_guard lock(mu_);
            inbox_.emplace_back(message, param);
            posted.emplace_back(message, param);
        };
        ops.show = [this](windowShow how) { shows.push_back(how); };
        ops.showMain = [this] { ++shownMain; };
        ops.destroy = [this] { ++destroyed; };
        ops.webExists = [this] { return webAlive; };
        ops.postJSON = [this](std::string_view json) {
            pageStates.emplace_back(json);
            return postResult;
        };
        ops.nativeDrag = [this] { return nativeDrag; };
        ops.focusWeb = [this] { ++focused; };
        ops.updating = true;
        ops.siteURL = "https://vuro.example/";

        ops.updateBeforeLogin = [this](const base::Context&, const base::Path&, const postFn& post, const config&) {
            uiEvent ev;
            ev.event = "patch";
            ev.phase = "check";
            ev.sequence = 7;
            post(std::move(ev));
            return updateErr;
        };
        ops.activeDirContext = [this](const base::Context&, const base::Path& r) -> base::Result<base::Path> {
            ++activeDirCalls;
            if (activeDirErr) return base::fail(activeDirErr);
            return r;
        };
        ops.verifiedRelease = [this]() -> std::optional<verifiedGame> { return verified; };
        ops.verifyGameBinaries = [this](const base::Path&, std::string_view game, std::string_view mods) {
            std::lock_guard lock(mu_);
            binariesChecked = std::string(game) + "/" + std::string(mods);
            return binariesErr;
        };
        ops.readSettings = [this](const base::Path&) -> base::Result<std::string> { return activeIni; };
        ops.storedAccount = [this](const config&) -> base::Result<storedDevice> {
            if (!remembered) return base::fail(base::errNeedCredentials);
            storedDevice d;
            d.key = base::SecretBytes::fromText(kDeviceKey);
            d.username = "ana";
            return d;
        };
        ops.enrollDevice = [this](const base::Context&, std::string_view user, std::string_view password, bool remember,
                                  const config&) -> base::Result<base::SecretBytes> {
            std::lock_guard lock(mu_);
            enrolledAs = std::string(user) + ":" + std::string(password) + (remember ? ":recordar" : ":no");
            userSeen = user;
            passwordSeen = password;
            if (enrollErr) return base::fail(enrollErr);
            return base::SecretBytes::fromText(kDeviceKey);
        };
        ops.forgetRejectedAccess = [this](const Error&, const config&) {
            ++forgetRejectedCalls;
            return forgetRejectedErr;
        };
        ops.forgetAccess = [this](std::string_view origin, const config&) {
            forgetOrigins.emplace_back(origin);
            return forgetErr;
        };
        ops.serviceOnline = [this](const base::Context&, const config& c) {
            std::lock_guard lock(mu_);
            healthAsked.push_back(c.ServiceURL);
            return online.load();
        };
        ops.runWithManagedEvents = [this](const base::Context& ctx, const base::Path&, const gameEventFn& onEvent,
                                          const std::optional<gameBinaryHashes>& hashes,
                                          accountIdentity* account) { return game(ctx, onEvent, hashes, account); };
        game = [](const base::Context&, const gameEventFn& onEvent, const std::optional<gameBinaryHashes>&,
                  accountIdentity*) {
            onEvent("grant");
            onEvent("started");
            return Error();
        };
        ops.verifyActiveFiles = [this](const base::Context& ctx, const base::Path&,
                                       const orvelplan::FileCountProgress& progress) { return verify(ctx, progress); };
        verify = [](const base::Context&, const orvelplan::FileCountProgress&) { return Error(); };
        ops.reclaimUpdateRetention = [this](const base::Context& ctx, const base::Path&) {
            ++reclaims;
            reclaim(ctx);
        };
        ops.shellOpen = [this](std::string_view target) {
            opened.emplace_back(target);
            return shellErr;
        };
    }

    ~WindowTest() override {
        if (win) win->end();
        base::logger().setSink(nullptr);
    }

    launcherWindow& open() {
        scope = base::withCancel(base::Context::background(clock));
        {
            // A new window: nothing of an earlier one is left to deliver.
            std::lock_guard guard(mu_);
            inbox_.clear();
            posted.clear();
        }
        WindowStart start{root, settings, std::move(lock), startSequence, scope.ctx, scope.cancel};
        win = std::make_unique<launcherWindow>(start, ops);
        return *win;
    }

    // The page has loaded and painted its first state: the window shows and
    // the start-up worker runs to its end.
    launcherWindow& openAndStart() {
        launcherWindow& w = open();
        w.handleCommand(command("ready"));
        w.handleCommand(command("painted"));
        EXPECT_TRUE(runUntil([&] { return w.workerID == 1 && !w.busy && postedCount(msgWorkerDone) == 1; }));
        // The first answer of the health poll; its next question waits for
        // the clock.
        EXPECT_TRUE(runUntil([&] { return !w.health.empty(); }));
        return w;
    }

    // Runs the window's posted messages, as the message loop would, until
    // done holds.
    bool runUntil(const std::function<bool()>& done) {
        return waitUntil([&] {
            while (dispatchOne()) {
            }
            return done();
        });
    }

    bool dispatchOne() {
        std::pair<std::uint32_t, std::uintptr_t> m;
        {
            std::lock_guard lock(mu_);
            if (inbox_.empty()) return false;
            m = inbox_.front();
            inbox_.pop_front();
        }
        if (m.first == msgDrain) win->drain();
        if (m.first == msgWorkerDone) win->workerDone(m.second);
        if (m.first == msgPainted) win->painted();
        if (m.first == msgClose) win->requestClose();
        return true;
    }

    std::size_t postedCount(std::uint32_t message) {
        std::lock_guard lock(mu_);
        return static_cast<std::size_t>(
            std::count_if(posted.begin(), posted.end(), [&](const auto& m) { return m.first == message; }));
    }

    rapidjson::Document lastPageState() {
        rapidjson::Document d;
        EXPECT_FALSE(pageStates.empty());
        if (!pageStates.empty()) d.Parse(pageStates.back().c_str());
        return d;
    }

    // Places an event as a worker of the current generation would.
    void inject(uiEvent ev) {
        ev.workerID = ev.workerID ? ev.workerID : win->workerID;
        ASSERT_TRUE(win->queue->tryPut(std::move(ev)));
    }

    std::shared_ptr<logtest::MemorySink> log_ = std::make_shared<logtest::MemorySink>();
    base::ManualClock clock;
    base::CancelScope scope = base::withCancel(base::Context::background(clock));
    base::Path root = base::pathFromText("juegos/vuro");
    config settings;
    std::optional<std::int64_t> startSequence;
    orvelplan::InstallLock lock;
    windowOps ops;

    // What the window did.
    std::mutex mu_;
    std::deque<std::pair<std::uint32_t, std::uintptr_t>> inbox_;
    std::vector<std::pair<std::uint32_t, std::uintptr_t>> posted;
    std::vector<windowShow> shows;
    std::vector<std::string> pageStates;
    int destroyed = 0;
    int shownMain = 0;
    int focused = 0;
    std::vector<std::string> opened;
    std::vector<std::string> forgetOrigins;
    std::vector<std::string> healthAsked;
    std::string binariesChecked;
    std::string enrolledAs;
    std::string_view userSeen;
    std::string_view passwordSeen;
    std::atomic<int> activeDirCalls{0};
    std::atomic<int> forgetRejectedCalls{0};
    std::atomic<int> reclaims{0};

    // How the fakes answer.
    bool webAlive = true;
    std::int32_t postResult = 0;
    bool nativeDrag = false;
    Error updateErr;
    Error activeDirErr;
    std::optional<verifiedGame> verified = verifiedGame{7, {"aa", "bb"}};
    Error binariesErr;
    std::string activeIni = accountIni();
    std::atomic<bool> remembered{true};
    Error enrollErr;
    Error forgetRejectedErr;
    Error forgetErr;
    std::atomic<bool> online{true};
    Error shellErr;
    std::function<Error(const base::Context&, const gameEventFn&, const std::optional<gameBinaryHashes>&,
                        accountIdentity*)>
        game;
    std::function<Error(const base::Context&, const orvelplan::FileCountProgress&)> verify;
    std::function<void(const base::Context&)> reclaim = [](const base::Context&) {};

    std::unique_ptr<launcherWindow> win;  // last: ended before the fakes go
};

// ---- start-up ----

struct StartCase {
    std::string name;
    bool remembered;
    std::string state;
    std::string view;
    bool saved;
    std::string account;
};

TEST_F(WindowTest, PaintedShowsTheWindowAndTheStartupWorkerReachesTheAccountViews) {
    const StartCase cases[] = {
        {"remembered device", true, "ready", "saved", true, "Cuenta: ana"},
        {"nothing remembered", false, "credentials", "first", false, ""},
    };
    for (const StartCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        remembered = tc.remembered;
        launcherWindow& w = openAndStart();
        EXPECT_EQ(shownMain, 1);
        EXPECT_EQ(focused, 1);
        EXPECT_EQ(w.model.State, tc.state);
        EXPECT_EQ(w.saved, tc.saved);
        EXPECT_EQ(w.accountText, tc.account);
        EXPECT_EQ(w.sequence, 7);
        EXPECT_EQ(base::pathText(w.activeDir), base::pathText(root));
        EXPECT_EQ(binariesChecked, "aa/bb");
        ASSERT_TRUE(runUntil([&] { return w.health == "online"; }));

        rapidjson::Document page = lastPageState();
        EXPECT_STREQ(page["state"].GetString(), tc.state.c_str());
        EXPECT_STREQ(page["view"].GetString(), tc.view.c_str());
        EXPECT_STREQ(page["account"].GetString(), tc.account.c_str());
        EXPECT_EQ(page["canForget"].GetBool(), tc.saved);
        EXPECT_TRUE(page["canVerify"].GetBool());
        EXPECT_TRUE(page["hasFolder"].GetBool());
        EXPECT_EQ(page["sequence"].GetInt64(), 7);
        EXPECT_STREQ(page["health"].GetString(), "online");
        win->end();
        win.reset();
        binariesChecked.clear();
        shownMain = focused = 0;
        pageStates.clear();
    }
}

TEST_F(WindowTest, TheButtonIsDisabledBeforeTheStartupWorkDoes) {
    startSequence = 5;
    gate hold;
    ops.updateBeforeLogin = [&](const base::Context& ctx, const base::Path&, const postFn&, const config&) {
        (void)hold.pass(ctx);
        return Error();
    };
    launcherWindow& w = open();
    w.handleCommand(command("ready"));
    w.handleCommand(command("painted"));
    ASSERT_TRUE(runUntil([&] { return w.busy; }));
    ASSERT_TRUE(hold.awaitEntered());
    rapidjson::Document page = lastPageState();
    EXPECT_FALSE(page["submit"].GetBool());
    EXPECT_FALSE(page["canVerify"].GetBool());
    hold.release();
    ASSERT_TRUE(runUntil([&] { return !w.busy; }));
}

struct StartFailCase {
    std::string name;
    std::function<void(WindowTest&)> setup;
    std::string message;
};

TEST_F(WindowTest, StartupFailuresBecomeFailureKinds) {
    const StartFailCase cases[] = {
        {"catalog unreachable", [](WindowTest& t) { t.updateErr = base::errServiceUnavailable; }, kNetwork},
        {"active release settings not in account mode", [](WindowTest& t) { t.activeIni = "[orvel]\nmode=grant\n"; },
         kUnsafe},
        {"active release settings do not parse", [](WindowTest& t) { t.activeIni = "[otro]\n"; }, kUnsafe},
        {"client binary altered",
         [](WindowTest& t) { t.binariesErr = Error::wrapping("VuroGame.exe SHA inesperado: 00", {base::errGameFile}); },
         "VuroGame.exe SHA inesperado: 00"},
        {"no active release", [](WindowTest& t) { t.activeDirErr = base::errUpdateFailed; }, kUnsafe},
    };
    for (const StartFailCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        updateErr = activeDirErr = binariesErr = Error();
        activeIni = accountIni();
        tc.setup(*this);
        launcherWindow& w = openAndStart();
        EXPECT_EQ(w.model.State, states::failed);
        EXPECT_EQ(w.model.Message, tc.message);
        EXPECT_FALSE(w.busy);
        win->end();
        win.reset();
    }
}

TEST_F(WindowTest, ACanceledStartupIsDroppedWithoutAMessage) {
    updateErr = base::errorf("%w", base::errCanceled);
    launcherWindow& w = openAndStart();
    EXPECT_EQ(w.model.State, states::updating);  // "patch" was taken; nothing else
    EXPECT_EQ(w.model.Message, "Comprobando el juego…");
    for (const std::string& line : log_->messages()) EXPECT_EQ(line.find("error="), std::string::npos) << line;
}

TEST_F(WindowTest, RestartEventClosesTheWindowOnceTheWorkerIsDone) {
    updateErr = base::errRestartingUpdated;
    launcherWindow& w = open();
    w.handleCommand(command("ready"));
    w.handleCommand(command("painted"));
    ASSERT_TRUE(runUntil([&] { return destroyed == 1; }));
    EXPECT_TRUE(w.closing);
    EXPECT_TRUE(w.windowError.ok());
    EXPECT_NE(w.model.State, states::failed);
    rapidjson::Document page = lastPageState();
    EXPECT_STREQ(page["title"].GetString(), "Cerrando");
}

// ---- progress in the drain ----

struct ProgressCase {
    std::string name;
    std::vector<uiEvent> events;
    uiProgress want;
    std::size_t renders;
    bool busyAfter;
};

uiEvent report(std::string phase, std::int64_t files, std::int64_t fileTotal, std::int64_t done = 0,
               std::int64_t total = 0, std::uint32_t worker = 0) {
    uiEvent ev;
    ev.progress = true;
    ev.phase = std::move(phase);
    ev.files = files;
    ev.fileTotal = fileTotal;
    ev.done = done;
    ev.total = total;
    ev.workerID = worker;
    return ev;
}

uiEvent finalEvent() {
    uiEvent ev;
    ev.finished = true;
    return ev;
}

uiEvent phaseEvent(std::string phase) {
    uiEvent ev;
    ev.phase = std::move(phase);
    return ev;
}

TEST_F(WindowTest, ProgressReportsAreMergedOnlyForTheRunningWorkerAndPhase) {
    const ProgressCase cases[] = {
        {"same phase is shown", {report("apply", 3, 10, 30, 100)}, {"apply", 3, 10, 30, 100}, 1, true},
        {"counts never go back within a phase",
         {report("apply", 5, 10, 500, 1000), report("apply", 3, 12, 200, 1200), report("apply", 7, 12, 100, 1200)},
         {"apply", 7, 12, 500, 1200},
         3,
         true},
        {"another phase's report is dropped without a render",
         {report("download", 4, 9)},
         {"apply", 0, 0, 0, 0},
         0,
         true},
        {"a phase event starts the new phase from zero",
         {report("apply", 5, 10), phaseEvent("download"), report("download", 2, 8, 20, 80)},
         {"download", 2, 8, 20, 80},
         3,
         true},
        {"late progress after the final event is dropped",
         {finalEvent(), report("apply", 9, 10)},
         {"apply", 0, 0, 0, 0},
         1,
         false},
        {"an older worker's progress is dropped", {report("apply", 9, 10, 0, 0, 3)}, {"apply", 0, 0, 0, 0}, 0, true},
    };
    for (const ProgressCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        launcherWindow& w = open();
        w.handleCommand(command("ready"));
        ASSERT_TRUE(w.model.Event("patch"));
        w.busy = true;
        w.workerID = 4;
        w.progress.phase = "apply";
        pageStates.clear();
        for (const uiEvent& ev : tc.events) inject(ev);
        w.drain();
        EXPECT_EQ(w.progress.phase, tc.want.phase);
        EXPECT_EQ(w.progress.files, tc.want.files);
        EXPECT_EQ(w.progress.fileTotal, tc.want.fileTotal);
        EXPECT_EQ(w.progress.done, tc.want.done);
        EXPECT_EQ(w.progress.total, tc.want.total);
        EXPECT_EQ(pageStates.size(), tc.renders);
        EXPECT_EQ(w.busy, tc.busyAfter);
        win->end();
        win.reset();
    }
}

TEST_F(WindowTest, ProgressOutsideUpdatingIsDropped) {
    launcherWindow& w = open();
    w.handleCommand(command("ready"));
    w.busy = true;
    w.workerID = 1;
    w.progress.phase = "check";
    inject(report("check", 1, 2));
    w.drain();
    EXPECT_EQ(w.progress.files, 0);
    EXPECT_EQ(pageStates.size(), 1u);  // the "ready" render only
}

TEST_F(WindowTest, VerifyProgressReachesThePageThroughThePump) {
    gate hold;
    verify = [&](const base::Context& ctx, const orvelplan::FileCountProgress& progress) {
        progress(1, 4, 10, 40);
        progress(2, 4, 20, 40);
        (void)hold.pass(ctx);
        return Error();
    };
    launcherWindow& w = openAndStart();
    w.handleCommand(command("verify"));
    ASSERT_TRUE(hold.awaitEntered());
    // The pump sends the newest report once its pause on the clock is over.
    ASSERT_TRUE(runUntil([&] {
        if (w.progress.files == 2) return true;
        clock.advance(10ms);
        return false;
    }));
    EXPECT_EQ(w.model.State, states::updating);
    rapidjson::Document page = lastPageState();
    EXPECT_STREQ(page["phase"].GetString(), "verify");
    EXPECT_EQ(page["fileTotal"].GetInt64(), 4);
    EXPECT_EQ(page["percent"].GetInt(), 50);
    hold.release();
    ASSERT_TRUE(runUntil([&] { return !w.busy; }));
}

// ---- ignored commands ----

struct IgnoredCase {
    std::string name;
    std::function<void(WindowTest&, launcherWindow&)> setup;
    webCommand cmd;
};

TEST_F(WindowTest, CommandsThatDoNotApplyAreIgnored) {
    auto busyWorker = [](WindowTest&, launcherWindow& w) { w.busy = true; };
    webCommand forget = command("forget");
    forget.Origin = "tarjeta";
    webCommand login = command("login");
    login.Username = "ana";
    login.Password = "x";
    const IgnoredCase cases[] = {
        {"verify while busy", busyWorker, command("verify")},
        {"verify at sequence 0", [](WindowTest&, launcherWindow& w) { w.sequence = 0; }, command("verify")},
        {"play in credentials",
         [](WindowTest&, launcherWindow& w) {
             w.model.State = std::string(states::credentials);
             w.model.Message.clear();
         },
         command("play")},
        {"login in ready", [](WindowTest&, launcherWindow&) {}, login},
        {"play while busy", busyWorker, command("play")},
        {"second painted", [](WindowTest&, launcherWindow&) {}, command("painted")},
        {"second ready", [](WindowTest&, launcherWindow&) {}, command("ready")},
        {"change while busy", busyWorker, command("change")},
        {"forget with nothing remembered",
         [](WindowTest&, launcherWindow& w) {
             w.saved = false;
             w.accountText.clear();
         },
         forget},
        {"retry when not retryable", [](WindowTest&, launcherWindow&) {}, command("retry")},
        {"folder without active folder", [](WindowTest&, launcherWindow& w) { w.activeDir.clear(); },
         command("folder")},
        {"play while closing", [](WindowTest&, launcherWindow& w) { w.closing = true; }, command("play")},
        {"drag when the runtime drags natively", [](WindowTest& t, launcherWindow&) { t.nativeDrag = true; },
         command("drag")},
        {"unknown type", [](WindowTest&, launcherWindow&) {}, command("menu")},
    };
    for (const IgnoredCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        nativeDrag = false;
        launcherWindow& w = openAndStart();  // "ready" with a remembered account, sequence 7
        tc.setup(*this, w);
        const Controller before = w.model;
        const std::uint32_t worker = w.workerID;
        const bool saved = w.saved;
        std::size_t messages;
        {
            std::lock_guard guard(mu_);
            messages = posted.size();
        }
        const std::size_t renders = pageStates.size();
        w.handleCommand(tc.cmd);
        EXPECT_EQ(w.model, before);
        EXPECT_EQ(w.workerID, worker);
        EXPECT_EQ(w.saved, saved);
        EXPECT_TRUE(forgetOrigins.empty());
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ(pageStates.size(), renders);
        {
            std::lock_guard guard(mu_);
            EXPECT_EQ(posted.size(), messages);
        }
        w.busy = false;
        w.closing = false;
        win->end();
        win.reset();
    }
}

TEST_F(WindowTest, CommandsBeforeThePageHasPaintedAreIgnored) {
    launcherWindow& w = open();
    w.handleCommand(command("play"));
    w.handleCommand(command("verify"));
    w.handleCommand(command("painted"));  // not ready yet
    EXPECT_EQ(w.workerID, 0u);
    EXPECT_FALSE(w.pagePainted);
    EXPECT_EQ(postedCount(msgPainted), 0u);
    EXPECT_TRUE(pageStates.empty());  // nothing is sent before "ready"
}

TEST_F(WindowTest, WindowCommandsPostTheirMessages) {
    launcherWindow& w = open();
    w.handleCommand(command("drag"));
    w.handleCommand(command("minimize"));
    w.handleCommand(command("close"));
    EXPECT_EQ(postedCount(msgDrag), 1u);
    EXPECT_EQ(postedCount(msgClose), 1u);
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0], windowShow::minimize);
}

TEST_F(WindowTest, FolderAndSiteOpenWithTheShellAndOnlyLogFailures) {
    launcherWindow& w = openAndStart();
    w.handleCommand(command("folder"));
    w.handleCommand(command("site"));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], base::pathText(root));
    EXPECT_EQ(opened[1], "https://vuro.example/");
    shellErr = Error::make("sin shell");
    w.handleCommand(command("folder"));
    w.handleCommand(command("site"));
    std::vector<std::string> lines = log_->messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "webview: error al abrir carpeta"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "webview: error al abrir sitio"), lines.end());
    EXPECT_EQ(w.model.State, states::ready);
}

// An address the build left empty, or one the shell must not be given,
// opens nothing and says why in the log.
TEST_F(WindowTest, SiteWithoutAUsableAddressOpensNothingAndSaysWhy) {
    const struct {
        std::string address;
        std::string line;
    } cases[] = {
        {"", "webview: sitio sin abrir detalle=\"sitio sin direccion en esta compilacion\""},
        {"https://ana:clave@vuro.example/",
         "webview: sitio sin abrir detalle=\"direccion del sitio rechazada: informacion de usuario\""},
        {"http://vuro.example/", "webview: sitio sin abrir detalle=\"direccion del sitio rechazada: no es https\""},
        {"https://vuro.example/a b",
         "webview: sitio sin abrir detalle=\"direccion del sitio rechazada: url invalida\""},
    };
    launcherWindow& w = openAndStart();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        log_->clear();
        w.ops.siteURL = c.address;
        w.handleCommand(command("site"));
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ(log_->messages(), std::vector<std::string>{c.line});
    }
    EXPECT_EQ(w.model.State, states::ready);
}

// ---- the game ----

struct GameCase {
    std::string name;
    Error result;
    bool rememberedAfter;
    std::string state;
    std::string message;
    windowShow restoredAs;
};

TEST_F(WindowTest, TheGameEndRestoresTheWindowAndReturnsToTheAccountViews) {
    const GameCase cases[] = {
        {"normal end, account remembered", Error(), true, "ready", "Listo para jugar", windowShow::restore},
        {"normal end, nothing remembered", Error(), false, "credentials", "", windowShow::restore},
        {"exit code", base::errGameExitCode, true, "failed", kGameError, windowShow::restore},
        {"game lost", Error::make("seguimiento perdido"), true, "failed", kTracking, windowShow::showNoActivate},
    };
    for (const GameCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        remembered = true;
        shows.clear();
        game = [&](const base::Context&, const gameEventFn& onEvent, const std::optional<gameBinaryHashes>& hashes,
                   accountIdentity*) {
            EXPECT_TRUE(hashes.has_value() && hashes->game == "aa" && hashes->mods == "bb");
            onEvent("grant");
            onEvent("started");
            remembered = tc.rememberedAfter;
            return tc.result;
        };
        launcherWindow& w = openAndStart();
        w.handleCommand(command("play"));
        ASSERT_TRUE(runUntil([&] { return !w.busy; }));
        EXPECT_EQ(w.model.State, tc.state);
        EXPECT_EQ(w.model.Message, tc.message);
        ASSERT_EQ(shows.size(), 2u);
        EXPECT_EQ(shows[0], windowShow::minimize);
        EXPECT_EQ(shows[1], tc.restoredAs);
        std::vector<std::string> lines = log_->messages();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "estado=running"), lines.end());
        win->end();
        win.reset();
    }
}

TEST_F(WindowTest, ARejectedRememberedAccessIsForgottenAndTheViewSaysSo) {
    struct Case {
        std::string name;
        Error cleanup;
        bool savedAfter;
        std::string suffix;
    };
    const Case cases[] = {
        {"forgotten", Error(), false, ""},
        {"cleanup failed", Error::make("no se pudo borrar la clave protegida"), true,
         " No se pudieron borrar los datos guardados."},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        forgetRejectedErr = tc.cleanup;
        game = [](const base::Context&, const gameEventFn&, const std::optional<gameBinaryHashes>&, accountIdentity*) {
            return base::errBadCredentials;
        };
        launcherWindow& w = openAndStart();
        w.handleCommand(command("play"));
        ASSERT_TRUE(runUntil([&] { return !w.busy; }));
        EXPECT_EQ(w.model.State, states::credentials);
        EXPECT_EQ(w.model.Message,
                  "El acceso guardado ya no está disponible. Vuelve a entrar con usuario y contraseña." + tc.suffix);
        EXPECT_EQ(w.saved, tc.savedAfter);
        EXPECT_EQ(w.accountText, "");
        win->end();
        win.reset();
    }
}

TEST_F(WindowTest, SecretsAreZeroedByTheEndOfThePlayWorker) {
    remembered = false;
    std::atomic<int> credentialsWiped{-1};
    game = [&](const base::Context&, const gameEventFn& onEvent, const std::optional<gameBinaryHashes>&,
               accountIdentity* account) {
        {
            std::lock_guard guard(mu_);
            // The worker's copy of the typed credentials is already zeroed.
            auto zero = [](std::string_view s) {
                return std::all_of(s.begin(), s.end(), [](char ch) { return ch == 0; });
            };
            credentialsWiped = zero(userSeen) && zero(passwordSeen) ? 1 : 0;
        }
        EXPECT_EQ(account->deviceKey.view(), kDeviceKey);
        secretwatch::watch(account->deviceKey.data(), account->deviceKey.size());
        onEvent("grant");
        onEvent("started");
        return Error();
    };
    launcherWindow& w = openAndStart();
    ASSERT_EQ(w.model.State, states::credentials);
    webCommand login = command("login");
    login.Username = "ana.jugadora.de.vuro";
    login.Password = "una contraseña bastante larga";
    login.Remember = true;
    w.handleCommand(login);
    ASSERT_TRUE(runUntil([&] { return !w.busy; }));
    EXPECT_EQ(enrolledAs, "ana.jugadora.de.vuro:una contraseña bastante larga:recordar");
    EXPECT_EQ(credentialsWiped, 1);
    EXPECT_EQ(secretwatch::verdict, 1) << "the device key was not released zeroed";
    EXPECT_EQ(w.model.State, states::credentials);  // nothing remembered by the fake
}

TEST_F(WindowTest, TheRememberedKeyIsZeroedWhenTheGameCannotStart) {
    launcherWindow& w = openAndStart();
    ASSERT_EQ(w.model.State, states::ready);
    ops.storedAccount = [&](const config&) -> base::Result<storedDevice> {
        storedDevice d;
        d.key = base::SecretBytes::fromText(kDeviceKey);
        d.username = "ana";
        secretwatch::watch(d.key.data(), d.key.size());
        return d;
    };
    w.ops.storedAccount = ops.storedAccount;
    activeDirErr = base::errUpdateFailed;
    w.handleCommand(command("play"));
    ASSERT_TRUE(runUntil([&] { return !w.busy; }));
    EXPECT_EQ(w.model.State, states::failed);
    EXPECT_EQ(secretwatch::verdict, 1) << "the device key was not released zeroed";
}

TEST_F(WindowTest, AnEnrolmentNotToBeRememberedForgetsNothingWhenTheGameFails) {
    remembered = false;
    game = [](const base::Context&, const gameEventFn&, const std::optional<gameBinaryHashes>&, accountIdentity*) {
        return base::errBadCredentials;
    };
    launcherWindow& w = openAndStart();
    webCommand login = command("login");
    login.Username = "ana";
    login.Password = "clave";
    login.Remember = false;
    w.handleCommand(login);
    ASSERT_TRUE(runUntil([&] { return !w.busy; }));
    EXPECT_EQ(forgetRejectedCalls, 0);
    EXPECT_EQ(w.model.State, states::credentials);
    EXPECT_FALSE(w.saved);
}

// ---- closing ----

TEST_F(WindowTest, ClosingWhileAWorkerRunsShowsCerrandoUntilItEnds) {
    gate hold;
    game = [&](const base::Context& ctx, const gameEventFn& onEvent, const std::optional<gameBinaryHashes>&,
               accountIdentity*) {
        onEvent("grant");
        onEvent("started");
        if (!hold.pass(ctx)) return base::errorf("%w", base::errCanceled);
        return Error();
    };
    launcherWindow& w = openAndStart();
    w.handleCommand(command("play"));
    ASSERT_TRUE(hold.awaitEntered());
    ASSERT_TRUE(runUntil([&] { return w.model.State == states::running; }));

    w.requestClose();
    EXPECT_TRUE(w.closing);
    EXPECT_TRUE(scope.ctx.done());
    EXPECT_EQ(destroyed, 0);
    rapidjson::Document page = lastPageState();
    EXPECT_STREQ(page["view"].GetString(), "busy");
    EXPECT_STREQ(page["title"].GetString(), "Cerrando");
    EXPECT_STREQ(page["message"].GetString(), "");
    EXPECT_STREQ(page["button"].GetString(), "CERRANDO");
    EXPECT_FALSE(page["submit"].GetBool());
    EXPECT_FALSE(page["hasFolder"].GetBool());

    w.requestClose();  // a second request changes nothing
    ASSERT_TRUE(runUntil([&] { return destroyed == 1; }));
    // Both workers' done messages arrive (the start-up's may come late);
    // the window is destroyed only once.
    ASSERT_TRUE(runUntil([&] { return postedCount(msgWorkerDone) == 2u; }));
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(w.busy);  // its final event was never drained
}

TEST_F(WindowTest, ClosingWhenIdleDestroysTheWindowAtOnce) {
    launcherWindow& w = openAndStart();
    w.requestClose();
    EXPECT_EQ(destroyed, 1);
    // A late done message of the finished worker does not destroy it twice.
    w.workerDone(w.workerID);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(WindowTest, TheDrainReadsNothingWhileClosing) {
    launcherWindow& w = open();
    w.closing = true;
    uiEvent ev;
    ev.event = "ready";
    inject(ev);
    w.drain();
    EXPECT_EQ(w.queue->size(), 1u);
    EXPECT_EQ(w.model.State, states::checking);
}

// ---- rendering ----

TEST_F(WindowTest, AFailedPostEndsTheWindowUnlessItIsClosing) {
    launcherWindow& w = open();
    postResult = static_cast<std::int32_t>(0x80004005u);
    w.handleCommand(command("ready"));
    EXPECT_EQ(w.windowError.text(), "enviar estado HRESULT=0x80004005");
    EXPECT_EQ(postedCount(msgClose), 1u);
    std::vector<std::string> lines = log_->messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "webview: enviar estado HRESULT=0x80004005"), lines.end());

    w.windowError = Error();
    w.closing = true;
    w.render();
    EXPECT_TRUE(w.windowError.ok());
    EXPECT_EQ(postedCount(msgClose), 1u);
}

TEST_F(WindowTest, NothingIsSentWithoutAWebView) {
    webAlive = false;
    launcherWindow& w = open();
    w.handleCommand(command("ready"));
    w.render();
    EXPECT_TRUE(pageStates.empty());
}

// ---- the health poll ----

struct HealthCase {
    std::string name;
    std::string ini;
    bool restarts;
};

TEST_F(WindowTest, ChangedServiceSettingsRestartTheHealthPoll) {
    const HealthCase cases[] = {
        {"identical settings", accountIni(), false},
        {"explicit spki equals the empty trust mode", accountIni("https://cuentas.example:8443", kPinA, "spki"), false},
        {"service address", accountIni("https://otra.example:8443"), true},
        {"pinned key", accountIni("https://cuentas.example:8443", kPinB), true},
        {"trust mode", accountIni("https://cuentas.example:8443", "", "pki"), true},
    };
    for (const HealthCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        {
            std::lock_guard guard(mu_);
            healthAsked.clear();
        }
        launcherWindow& w = open();
        w.handleCommand(command("ready"));
        w.startHealth();
        ASSERT_TRUE(runUntil([&] { return w.health == "online"; }));
        const std::uint32_t generation = w.healthID;
        pageStates.clear();

        uiEvent ev;
        ev.configuration = std::make_shared<const config>(parsed(tc.ini));
        ev.activeDir = "juegos/vuro";
        ev.sequence = 9;
        inject(ev);
        w.drain();
        EXPECT_EQ(w.sequence, 9);
        EXPECT_EQ(w.c.ServiceURL, ev.configuration->ServiceURL);
        if (tc.restarts) {
            EXPECT_EQ(w.healthID, generation + 1);
            // The page shows no health until the new poll's first answer.
            rapidjson::Document first;
            ASSERT_FALSE(pageStates.empty());
            first.Parse(pageStates.front().c_str());
            EXPECT_STREQ(first["health"].GetString(), "");
            ASSERT_TRUE(runUntil([&] { return w.health == "online"; }));
            std::lock_guard guard(mu_);
            ASSERT_EQ(healthAsked.size(), 2u);
            EXPECT_EQ(healthAsked[1], ev.configuration->ServiceURL);
        } else {
            EXPECT_EQ(w.healthID, generation);
            EXPECT_EQ(w.health, "online");
            ASSERT_EQ(pageStates.size(), 1u);
            EXPECT_NE(pageStates.front().find("\"health\":\"online\""), std::string::npos);
            std::lock_guard guard(mu_);
            EXPECT_EQ(healthAsked.size(), 1u);
        }
        win->end();
        win.reset();
    }
}

TEST_F(WindowTest, TheHealthPollAsksAgainEverySixtySecondsAndIgnoresOldGenerations) {
    // The clock moves only once the poll's pause has fixed its end: moved
    // earlier, the pause would end a minute after the moved time, never. The
    // pause below is sleepFor's, with its end taken before it is counted.
    auto pauses = std::make_shared<std::atomic<int>>(0);  // the poll may outlive this body
    ops.sleep = [pauses](const base::Context& ctx, std::chrono::nanoseconds d) {
        const base::MonoTime until = ctx.clock().monoNow() + std::chrono::duration_cast<base::MonoTime::duration>(d);
        ++*pauses;
        while (ctx.clock().monoNow() < until) {
            if (ctx.done()) return false;
            ctx.waitFor(std::chrono::milliseconds(1));
        }
        return !ctx.done();
    };
    launcherWindow& w = open();
    w.startHealth();
    ASSERT_TRUE(runUntil([&] { return w.health == "online"; }));
    ASSERT_TRUE(waitUntil([&] { return pauses->load() >= 1; }));
    online = false;
    clock.advance(60s);
    ASSERT_TRUE(runUntil([&] { return w.health == "offline"; }));
    {
        std::lock_guard guard(mu_);
        EXPECT_EQ(healthAsked.size(), 2u);
    }
    uiEvent old;
    old.health = "online";
    old.healthID = w.healthID - 1;
    inject(old);
    w.drain();
    EXPECT_EQ(w.health, "offline");
}

// ---- account actions ----

TEST_F(WindowTest, ForgetAndChangeLeadToTheCredentialsView) {
    launcherWindow& w = openAndStart();
    webCommand forget = command("forget");
    forget.Origin = "engranaje";
    forgetErr = Error::make("no se pudo borrar la clave protegida");
    w.handleCommand(forget);
    EXPECT_EQ(w.model.State, states::ready);
    EXPECT_EQ(w.model.Message, "No se pudieron borrar los datos guardados. Vuelve a intentarlo.");
    EXPECT_EQ(w.model.Tone, launcher::toneError);
    EXPECT_TRUE(w.saved);

    forgetErr = Error();
    w.handleCommand(forget);
    EXPECT_EQ(w.model.State, states::credentials);
    EXPECT_FALSE(w.saved);
    EXPECT_EQ(w.accountText, "");
    EXPECT_EQ(forgetOrigins, (std::vector<std::string>{"engranaje", "engranaje"}));
    rapidjson::Document page = lastPageState();
    EXPECT_STREQ(page["view"].GetString(), "first");
    EXPECT_FALSE(page["canForget"].GetBool());
}

// ---- verification ----

struct VerifyCase {
    std::string name;
    Error result;
    std::string state;
    std::string message;
    launcher::Tone tone;
};

TEST_F(WindowTest, VerificationReturnsToTheViewItStartedFrom) {
    const VerifyCase cases[] = {
        {"healthy", Error(), "ready", "Archivos verificados.", launcher::toneSuccess},
        {"altered file", Error::make("archivo alterado"), "failed", kUnsafe, launcher::toneError},
        {"game running", base::errCloseGameBeforeUpdate, "failed",
         "Cierra Vuro y Pryx de esta instalación antes de actualizar. Luego reintenta.", launcher::toneError},
    };
    for (const VerifyCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        verify = [&](const base::Context&, const orvelplan::FileCountProgress&) { return tc.result; };
        launcherWindow& w = openAndStart();
        w.handleCommand(command("verify"));
        EXPECT_EQ(w.model.State, states::updating);
        EXPECT_EQ(w.progress.phase, "verify");
        ASSERT_TRUE(runUntil([&] { return !w.busy; }));
        EXPECT_EQ(w.model.State, tc.state);
        EXPECT_EQ(w.model.Message, tc.message);
        EXPECT_EQ(w.model.Tone, tc.tone);
        win->end();
        win.reset();
    }
}

TEST_F(WindowTest, AVerificationFailureKeepsItsOwnCauseInTheChain) {
    Error cause = Error::make("archivo alterado");
    verify = [&](const base::Context&, const orvelplan::FileCountProgress&) { return cause; };
    launcherWindow& w = openAndStart();
    w.handleCommand(command("verify"));
    ASSERT_TRUE(runUntil([&] { return !w.busy; }));
    bool logged = false;
    for (const std::string& line : log_->messages()) {
        if (line.rfind("error=unsafe detalle=", 0) == 0 && line.find("archivo alterado") != std::string::npos &&
            line.find("no se pudo verificar/aplicar la actualizacion") != std::string::npos) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
}

// ---- retention ----

TEST_F(WindowTest, RetentionStartsOnceAndTheLockWaitsForIt) {
    testsupport::TempDir folder("vuro-window");
    base::Result<orvelplan::InstallLock> held = orvelplan::installLock(folder.path());
    ASSERT_TRUE(held) << held.error().text();
    lock = std::move(*held);

    gate finish;
    std::atomic<bool> sawCancel{false};
    reclaim = [&](const base::Context& ctx) {
        // Like the real reclaim, it runs until the window's scope ends...
        ctx.wait();
        sawCancel = true;
        // ...and then still needs a moment to put the folder in order.
        (void)finish.pass(base::Context::background());
    };
    launcherWindow& w = openAndStart();
    EXPECT_TRUE(w.retentionStarted());
    uiEvent again;
    again.event = "ready";
    inject(again);
    w.drain();
    ASSERT_TRUE(waitUntil([&] { return reclaims.load() >= 1; }));
    EXPECT_EQ(reclaims, 1);

    std::atomic<bool> ended{false};
    std::thread closer([&] {
        w.end();
        ended = true;
    });
    ASSERT_TRUE(waitUntil([&] { return sawCancel.load(); }));
    ASSERT_TRUE(finish.awaitEntered());
    // The reclaim still runs: the lock must still be held.
    base::Result<orvelplan::InstallLock> second = orvelplan::installLock(folder.path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(base::errOtherLauncherOpen));
    EXPECT_FALSE(ended);
    finish.release();
    closer.join();
    EXPECT_TRUE(ended);
    base::Result<orvelplan::InstallLock> after = orvelplan::installLock(folder.path());
    EXPECT_TRUE(after) << after.error().text();
}

TEST_F(WindowTest, ABuildWithoutUpdatesStartsNoRetention) {
    ops.updating = false;
    launcherWindow& w = openAndStart();
    EXPECT_EQ(w.model.State, states::ready);
    EXPECT_FALSE(w.retentionStarted());
    EXPECT_EQ(reclaims, 0);
}

TEST_F(WindowTest, VerificationWaitsForTheRetentionTask) {
    gate reclaimGate;
    reclaim = [&](const base::Context& ctx) { (void)reclaimGate.pass(ctx); };
    std::atomic<bool> verifying{false};
    verify = [&](const base::Context&, const orvelplan::FileCountProgress&) {
        verifying = true;
        return Error();
    };
    launcherWindow& w = openAndStart();
    ASSERT_TRUE(reclaimGate.awaitEntered());
    w.handleCommand(command("verify"));
    EXPECT_FALSE(verifying);
    reclaimGate.release();
    ASSERT_TRUE(runUntil([&] { return !w.busy; }));
    EXPECT_TRUE(verifying);
    EXPECT_EQ(w.model.Message, "Archivos verificados.");
}

}  // namespace
}  // namespace launcher
