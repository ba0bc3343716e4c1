// The launcher window's record and everything the window thread does with
// it: the workers (start-up, play, verify), the health poll, the one-time
// reclaim of retired update files, draining worker events into the
// Controller, rendering the state for the page and dispatching the page's
// commands. Portable: the window, the web host and the engine, account and
// game operations come in through windowOps, so the whole logic runs
// against fakes; the Win32 window procedure only routes its messages here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/secret.h"
#include "launcher/account/device_store.h"
#include "launcher/entry/config.h"
#include "launcher/entry/entry.h"
#include "launcher/game/game_binaries.h"
#include "launcher/game/game_run.h"
#include "launcher/update/ui_event.h"
#include "launcher/window/launcher_ui.h"
#include "launcher/window/progress_pump.h"
#include "launcher/window/window.h"
#include "orvelplan/store/install_lock.h"
#include "orvelplan/store/installer.h"

namespace launcher {

// The window messages the window logic posts, numbered as Windows sees them
// (the private ones from WM_APP = 0x8000).
inline constexpr std::uint32_t msgClose = 0x0010;       // WM_CLOSE
inline constexpr std::uint32_t msgDrain = 0x8001;       // drain the event queue
inline constexpr std::uint32_t msgWorkerDone = 0x8002;  // first parameter: the worker's generation
inline constexpr std::uint32_t msgPainted = 0x8003;     // the page has painted its first state
inline constexpr std::uint32_t msgDrag = 0x8004;        // start a caption drag

// How the window is shown.
enum class windowShow {
    minimize,        // SW_MINIMIZE
    restore,         // SW_RESTORE, then SetForegroundWindow
    showNoActivate,  // SW_SHOWNOACTIVATE
};

// What the start-up update left verified: the active release's sequence
// and the expected digests of the game client files.
struct verifiedGame {
    std::int64_t sequence = 0;
    gameBinaryHashes hashes;
};

// Workers and tasks read these from their own threads: fill them before the
// page can send "painted" (the Win32 layer may set its window and web host
// members after the record is made) and leave them alone afterwards.
struct windowOps {
    // ---- the window (window thread only, except postMessage) ----
    // PostMessageW to the launcher window; callable from any thread.
    std::function<void(std::uint32_t message, std::uintptr_t param)> postMessage;
    std::function<void(windowShow how)> show;
    // The first showing once the page has painted: stop the open timeout and
    // showMainWindow.
    std::function<void()> showMain;
    // Close the web view and destroy the window.
    std::function<void()> destroy;

    // ---- the web host (window thread only) ----
    std::function<bool()> webExists;
    // PostWebMessageAsJson; returns its HRESULT (negative fails).
    std::function<std::int32_t(std::string_view json)> postJSON;
    std::function<bool()> nativeDrag;
    std::function<void()> focusWeb;

    // ---- build ----
    bool updating = false;  // the build carries an update key
    std::string siteURL;    // opened by "site"
    // Pauses of the pump (100 ms) and of the health poll (60 s).
    sleepFn sleep = sleepFor;

    // ---- engine (worker threads; one worker at a time) ----
    // The start-up update; posts "patch", phases and progress itself.
    std::function<base::Error(const base::Context& ctx, const base::Path& root, const postFn& post,
                              const config& settings)>
        updateBeforeLogin;
    // The active release's folder (verifies it when it is not the one verified).
    std::function<base::Result<base::Path>(const base::Context& ctx, const base::Path& root)> activeDirContext;
    // The release the start-up update (or activeDirContext) verified, if any.
    std::function<std::optional<verifiedGame>()> verifiedRelease;
    std::function<base::Error(const base::Context& ctx, const base::Path& root,
                              const orvelplan::FileCountProgress& progress)>
        verifyActiveFiles;
    // The one-time background reclaim; it logs its own outcome.
    std::function<void(const base::Context& ctx, const base::Path& root)> reclaimUpdateRetention;
    std::function<base::Error(const base::Path& folder, std::string_view game, std::string_view mods)>
        verifyGameBinaries;
    // orvel.ini of a folder.
    std::function<base::Result<std::string>(const base::Path& folder)> readSettings;

    // ---- account (worker threads, health task; forgetAccess on the window thread) ----
    std::function<base::Result<storedDevice>(const config& c)> storedAccount;
    std::function<base::Result<base::SecretBytes>(const base::Context& ctx, std::string_view username,
                                                  std::string_view password, bool remember, const config& c)>
        enrollDevice;
    std::function<base::Error(const base::Error& err, const config& c)> forgetRejectedAccess;
    std::function<base::Error(std::string_view origin, const config& c)> forgetAccess;
    std::function<bool(const base::Context& ctx, const config& c)> serviceOnline;

    // ---- game (play worker) ----
    std::function<base::Error(const base::Context& ctx, const base::Path& folder, const gameEventFn& onEvent,
                              const std::optional<gameBinaryHashes>& hashes, accountIdentity* account)>
        runWithManagedEvents;

    // ---- shell (window thread) ----
    std::function<base::Error(std::string_view target)> shellOpen;
};

// Looks up the remembered account: "device_ready" with its account line,
// "ready" when nothing is remembered, or the failure. The secret bytes are
// wiped at once. Runs on worker threads.
[[nodiscard]] uiEvent accountReadyEvent(const windowOps& ops, const config& settings);

// A completion signal: set once, waited for with or without a scope.
class taskSignal {
public:
    void set();
    bool isSet() const;
    // Until set, or until ctx ends; true when set.
    bool wait(const base::Context& ctx) const;
    void wait() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

// The window's record. Only the window thread touches it; workers and tasks
// get copies of what they need and talk back through the queue.
class launcherWindow {
public:
    // Takes the lock, the scope, the settings and the active sequence from
    // start-up.
    launcherWindow(WindowStart& start, windowOps ops);
    // Runs end().
    ~launcherWindow();
    launcherWindow(const launcherWindow&) = delete;
    launcherWindow& operator=(const launcherWindow&) = delete;

    // ---- routed by the window procedure ----
    // msgDrain.
    void drain();
    // msgWorkerDone: destroys the window when it is closing and generation is
    // the current worker's.
    void workerDone(std::uintptr_t generation);
    // msgPainted: unless closing, shows the window, focuses the page, starts
    // the health poll and the start-up worker.
    void painted();
    // WM_CLOSE, the page's "close", or a hand-over to an updated launcher.
    void requestClose();
    // After the play worker: restored and brought to the front when the game
    // ran and exited, shown without activation when it was lost.
    void restoreAfterGame(bool gameExited);

    // ---- the web host ----
    // A validated page command.
    void handleCommand(const webCommand& cmd);
    // A fatal web host error: logged, kept as windowError, the window closes.
    void webFailed(base::Error err);
    // Sends the current state to the page once it is ready.
    void render();

    // ---- end of the window ----
    // Cancels the window scope, waits for every task (a worker, the health
    // polls, the pumps), waits for the retention task, and releases the
    // installation lock. Idempotent; the last step of runWindow's clean-up
    // (the destructor runs it too).
    void end();

    // The error runWindow returns (nil after an ordinary close).
    const base::Error& error() const { return windowError; }
    bool isClosing() const { return closing; }
    bool isBusy() const { return busy; }
    // Has the retention task been started (at most once per window)?
    bool retentionStarted() const { return retention != nullptr; }

    // ---- workers and tasks (window thread) ----
    void start();
    void play(const webCommand& cmd);
    void verifyFiles();
    void startHealth();
    // work runs on the worker task with the worker's post action and scope
    // and returns the final event.
    using workFn = std::function<uiEvent(const postFn& post, const base::Context& ctx)>;
    void startWorker(workFn work);
    void accountAction(const webCommand& cmd);
    void applyError(const uiEvent& ev);

    // ---- the record ----
    void* hwnd = nullptr;  // set by the Win32 layer
    Controller model;
    std::shared_ptr<eventQueue> queue;
    base::Context ctx;
    base::CancelFunc cancel;
    // The start-up release (verified release and game digests) lives behind
    // the engine operations of ops, which are bound to one instance.
    base::Path root;
    base::Path activeDir;  // empty until the start-up worker reports it
    config c;
    bool busy = false;
    bool closing = false;
    bool saved = false;
    bool preview = false;
    bool previewMenu = false;
    std::function<void()> afterPaint;  // never set in this launcher
    std::string accountText;
    std::string health;  // "", "online" or "offline"
    uiProgress progress;
    std::int64_t sequence = 0;
    std::uint32_t workerID = 0;
    std::uint32_t healthID = 0;
    base::CancelFunc cancelHealth;
    orvelplan::InstallLock lock;
    std::shared_ptr<taskSignal> retention;  // absent until the retention task starts
    bool pageReady = false;                 // the page has sent "ready"
    bool pagePainted = false;               // the page has sent "painted"
    base::Error windowError;
    Controller verifyReturn;
    windowOps ops;

private:
    struct task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    // The post action of worker generation, with its pump.
    launcher::poster makePoster(std::uint32_t generation);
    void startRetention();
    void destroyWindow();
    void spawn(std::vector<task>& into, std::function<void()> body);
    static void reap(std::vector<task>& tasks, bool all);

    std::vector<task> workers_;
    std::vector<task> healthTasks_;
    std::thread retentionThread_;
    bool destroyed_ = false;
    bool ended_ = false;
};

}  // namespace launcher
