// Windows only: the real launcher window run on a thread of its own, with a
// stand-in web host and stand-in engine and account operations, so tests can
// drive it like the page and the player would.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/shared_errors.h"
#include "launcher/window/host_windows.h"
#include "launcher/window/launcher_window.h"
#include "launcher/window/web_host.h"

namespace launcher::hosttest {

// A message the test installs on the window to run code on its thread.
inline constexpr UINT kRunOnWindow = WM_APP + 0x200;

inline WNDPROC& originalProc() {
    static WNDPROC proc = nullptr;
    return proc;
}

inline LRESULT CALLBACK testProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kRunOnWindow) {
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return 0;
    }
    return CallWindowProcW(originalProc(), hwnd, message, wParam, lParam);
}

// Runs fn on the window's thread and returns when it has run.
inline void onWindowThread(HWND hwnd, const std::function<void()>& fn) {
    SendMessageW(hwnd, kRunOnWindow, 0, reinterpret_cast<LPARAM>(&fn));
}

// A manual-reset Win32 event, waited for with a cap so that a broken window
// fails the test instead of hanging it.
class signal {
public:
    signal() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~signal() { CloseHandle(h_); }
    signal(const signal&) = delete;
    signal& operator=(const signal&) = delete;
    void set() { SetEvent(h_); }
    bool wait(DWORD capMillis = 20000) const { return WaitForSingleObject(h_, capMillis) == WAIT_OBJECT_0; }
    bool isSet() const { return WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }

private:
    HANDLE h_;
};

inline std::optional<std::wstring> environmentValue(const wchar_t* name) {
    DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
    if (need == 0) return std::nullopt;
    std::wstring value(need, L'\0');
    DWORD got = GetEnvironmentVariableW(name, value.data(), need);
    value.resize(got);
    return value;
}

// The web host stand-in. Called on the window thread; the counters are read
// by the test thread.
class fakeWebHost : public webHost {
public:
    base::Error create(void* window, const base::Path& runtimeLibrary, const base::Path& userDataFolder,
                       webEvents sink) override {
        HWND hwnd = static_cast<HWND>(window);
        {
            std::lock_guard lock(mu);
            events = std::move(sink);
            runtime = runtimeLibrary;
            userData = userDataFolder;
            for (const wchar_t* name :
                 {L"WEBVIEW2_USER_DATA_FOLDER", L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                  L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", L"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER",
                  L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                  L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR"}) {
                environment[name] = environmentValue(name);
            }
            visibleAtCreate = IsWindowVisible(hwnd) != FALSE;
        }
        ++creates;
        originalProc() =
            reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&testProc)));
        window_ = hwnd;
        if (createError) return createError;
        alive = true;
        created.set();
        return {};
    }
    bool exists() const override { return alive; }
    void parentMoved() override { ++moves; }
    void layout() override { ++layouts; }
    void focus() override {
        ++focuses;
        focused.set();
    }
    std::int32_t postJSON(std::string_view json) override {
        std::lock_guard lock(mu);
        posted.emplace_back(json);
        return postResult;
    }
    bool nativeDrag() const override { return false; }
    void close() override {
        ++closes;
        alive = false;
    }

    HWND window() const { return window_; }
    std::size_t postedCount() {
        std::lock_guard lock(mu);
        return posted.size();
    }

    base::Error createError;
    std::int32_t postResult = 0;
    webEvents events;  // what create was given

    std::atomic<int> creates{0}, moves{0}, layouts{0}, focuses{0}, closes{0};
    std::atomic<bool> alive{false};
    signal created;  // create succeeded
    signal focused;  // the window has been shown after "painted"

    std::mutex mu;
    base::Path runtime, userData;
    std::map<std::wstring, std::optional<std::wstring>> environment;
    bool visibleAtCreate = true;
    std::vector<std::string> posted;

private:
    std::atomic<HWND> window_{nullptr};
};

// The start-up worker's update step: returns at once, or waits until the
// test lets it go (ignoring the window's cancellation, like a game that is
// still running).
struct workerGate {
    void hold() { held = true; }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    void pass() {
        entered.set();
        if (!held) return;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
    }
    bool held = false;
    signal entered;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
};

inline webCommand command(std::string type) {
    webCommand c;
    c.Type = std::move(type);
    return c;
}

inline WindowStart makeStart() {
    base::CancelScope scope = base::withCancel(base::Context::background());
    config settings;
    settings.Mode = "account";
    settings.ServiceURL = "https://cuentas.example:8443";
    return WindowStart{
        base::Path(L"C:\\vuro-juego"), settings, orvelplan::InstallLock{}, std::nullopt, scope.ctx, scope.cancel};
}

inline constexpr char kAccountSettings[] = "[orvel]\nmode=account\nservice_url=https://cuentas.example:8443\n";

// One launcher window on its own thread.
class windowRunner {
public:
    windowRunner() {
        web = std::make_shared<fakeWebHost>();
        host.web = web;
        host.ensureEvergreen = [this]() -> base::Result<base::Path> {
            ++evergreenCalls;
            if (evergreenError) return base::fail(evergreenError);
            return runtimePath;
        };
        ops.updateBeforeLogin = [g = gate](const base::Context&, const base::Path&, const postFn&, const config&) {
            g->pass();
            return base::Error();
        };
        ops.activeDirContext = [](const base::Context&, const base::Path& root) -> base::Result<base::Path> {
            return root;
        };
        ops.readSettings = [](const base::Path&) -> base::Result<std::string> { return std::string(kAccountSettings); };
        ops.storedAccount = [](const config&) -> base::Result<storedDevice> {
            return base::fail(base::errNeedCredentials);
        };
        ops.serviceOnline = [](const base::Context&, const config&) { return false; };
    }

    ~windowRunner() {
        // A failed test may leave the window open: close it and let any
        // held worker go so that the thread ends.
        gate->release();
        if (thread_.joinable()) {
            HWND hwnd = host.handle->get();
            if (hwnd) PostMessageW(hwnd, WM_CLOSE, 0, 0);
            thread_.join();
        }
    }

    // Makes the window record with the window operations bound to this host
    // and runs the window on a new thread.
    void run() {
        bindWindowOps(ops, host);
        window = std::make_unique<launcherWindow>(start, ops);
        thread_ = std::thread([this] {
            if (beforeRun) beforeRun();
            result = runWindow(*window, host);
            if (afterRun) afterRun();
            finished.set();
        });
    }

    // Waits for runWindow to return.
    bool join(DWORD capMillis = 20000) {
        bool ended = finished.wait(capMillis);
        if (ended && thread_.joinable()) thread_.join();
        return ended;
    }

    HWND hwnd() const { return web->window(); }

    // The page announces itself and its first paint, through the events the
    // window gave its web host; returns once the window has been shown.
    bool paint() {
        onWindowThread(hwnd(), [this] {
            web->events.command(command("ready"));
            web->events.command(command("painted"));
        });
        return web->focused.wait();
    }

    std::shared_ptr<fakeWebHost> web;
    hostOps host;
    WindowStart start = makeStart();
    windowOps ops;
    std::shared_ptr<workerGate> gate = std::make_shared<workerGate>();
    base::Path runtimePath = base::Path(L"C:\\runtime\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    base::Error evergreenError;
    std::atomic<int> evergreenCalls{0};
    std::function<void()> beforeRun;  // on the window thread, before runWindow
    std::function<void()> afterRun;   // on the same thread, after it returned
    std::unique_ptr<launcherWindow> window;
    base::Error result;
    signal finished;

private:
    std::thread thread_;
};

}  // namespace launcher::hosttest
