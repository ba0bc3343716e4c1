// The Win32 window of the launcher and its message loop.
#include "launcher/window/host_windows.h"

// After windows.h.
#include <dwmapi.h>
#include <objbase.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "base/format.h"
#include "base/fs.h"
#include "base/shared_errors.h"
#include "launcher/window/message_windows.h"
#include "launcher/window/window_geometry.h"

namespace launcher {

const base::Error errOpenTimeout = base::Error::make("tiempo de apertura de WebView2 agotado");

namespace {

constexpr wchar_t kClassName[] = L"VuroWindow";
constexpr wchar_t kTitle[] = L"Vuro Orvel";
constexpr DWORD kWindowStyle = WS_POPUP | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;
static_assert(kWindowStyle == 0x800E0000);
constexpr DWORD kCornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kCornerRound = 2;        // DWMWCP_ROUND
constexpr UINT kPlaceFlags = SWP_NOZORDER | SWP_NOACTIVATE;
static_assert(kPlaceFlags == 0x14);

// The DPI functions of newer systems, looked up once.
struct dpiApi {
    decltype(&SetProcessDpiAwarenessContext) setAwareness = nullptr;
    decltype(&GetDpiForWindow) forWindow = nullptr;
    decltype(&GetDpiForSystem) forSystem = nullptr;
};

template <class F>
void bindOne(HMODULE m, const char* name, F& slot) {
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

const dpiApi& dpiFunctions() {
    static const dpiApi api = [] {
        dpiApi a;
        if (HMODULE user = GetModuleHandleW(L"user32.dll")) {
            bindOne(user, "SetProcessDpiAwarenessContext", a.setAwareness);
            bindOne(user, "GetDpiForWindow", a.forWindow);
            bindOne(user, "GetDpiForSystem", a.forSystem);
        }
        return a;
    }();
    return api;
}

// The running window, read by the window procedure. Window thread only: it
// is set before the window exists and cleared after it is gone.
struct runningWindow {
    launcherWindow* window = nullptr;
    webHost* web = nullptr;
    windowHandle* handle = nullptr;
};
runningWindow running;

using base::hresultError;

std::wstring environmentValue(const wchar_t* name) {
    DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
    if (need == 0) return {};
    std::wstring value(need, L'\0');
    DWORD got = GetEnvironmentVariableW(name, value.data(), need);
    if (got == 0 || got >= need) return {};
    value.resize(got);
    return value;
}

// The runtime reads these when it starts its browser: nothing inherited may
// redirect its data, its executable or a debugger, and it starts quietly on
// the launcher's own background colour.
void prepareWebEnvironment() {
    for (const wchar_t* name :
         {L"WEBVIEW2_USER_DATA_FOLDER", L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",
          L"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER", L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE"}) {
        SetEnvironmentVariableW(name, nullptr);
    }
    SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--disable-background-networking");
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", L"FF05071C");
}

void paintBackground(HWND hwnd, HDC dc) {
    RECT client{};
    GetClientRect(hwnd, &client);
    SetDCBrushColor(dc, kBackground);
    FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

// The page asked to be dragged: while the left button is still down, hand
// the system a press on the caption so that it moves the window.
void startCaptionDrag(HWND hwnd) {
    POINT cursor{};
    if (!GetCursorPos(&cursor)) return;
    if (!(GetAsyncKeyState(VK_LBUTTON) & 0x8000)) return;
    ReleaseCapture();
    SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, static_cast<LPARAM>(pointParam(cursor.x, cursor.y)));
}

// One run of the window: the set-up steps it reached, undone in reverse
// order when it ends, however it ends.
class windowRun {
public:
    windowRun(launcherWindow& w, const hostOps& host) : w_(w), host_(host) {}
    ~windowRun() { cleanUp(); }
    windowRun(const windowRun&) = delete;
    windowRun& operator=(const windowRun&) = delete;

    base::Error run();

private:
    base::Error messageLoop();
    void cleanUp();

    launcherWindow& w_;
    const hostOps& host_;
    bool comStarted_ = false;
    bool referenceSet_ = false;
    HINSTANCE instance_ = nullptr;
    HICON largeIcon_ = nullptr;
    HICON smallIcon_ = nullptr;
    bool classRegistered_ = false;
    HWND hwnd_ = nullptr;
    bool webStarted_ = false;
};

base::Error windowRun::run() {
    // The caller's thread is an OS thread of its own for the whole call: the
    // COM apartment and the window belong to it.
    if (const auto& api = dpiFunctions(); api.setAwareness) {
        api.setAwareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    }
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return hresultError("iniciar COM", hr);
    comStarted_ = true;

    prepareWebEnvironment();
    std::wstring localAppData = environmentValue(L"LOCALAPPDATA");
    if (localAppData.empty()) return base::errCredentialUnreadable;
    base::Path userData = base::Path(localAppData) / L"Vuro" / L"WebView2";

    base::Result<base::Path> runtime = host_.ensureEvergreen();
    if (!runtime) return runtime.error();

    running = {&w_, host_.web.get(), host_.handle.get()};
    referenceSet_ = true;

    instance_ = GetModuleHandleW(nullptr);
    HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    largeIcon_ = loadLauncherIcon(instance_, SM_CXICON, SM_CYICON);
    smallIcon_ = loadLauncherIcon(instance_, SM_CXSMICON, SM_CYSMICON);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = 0;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance_;
    wc.hIcon = largeIcon_;
    wc.hCursor = arrow;
    wc.hbrBackground = nullptr;  // WM_ERASEBKGND paints the background
    wc.lpszClassName = kClassName;
    wc.hIconSm = smallIcon_;
    if (!RegisterClassExW(&wc)) return base::lastSystemError("RegisterClassExW");
    classRegistered_ = true;

    launcherExtent size = launcherSize(windowDPI(nullptr));
    SetLastError(0);  // a failure below may leave none of its own
    hwnd_ = CreateWindowExW(WS_EX_APPWINDOW, kClassName, kTitle, kWindowStyle, 0, 0, size.width, size.height, nullptr,
                            nullptr, instance_, nullptr);
    if (!hwnd_) {
        // Without a display to open on the call fails without a system error
        // of its own, and its text would read "Success".
        if (GetLastError() == 0) return base::Error::make("CreateWindowExW: la ventana no se pudo crear (ninguna pantalla disponible)");
        return base::lastSystemError("CreateWindowExW");
    }
    w_.hwnd = hwnd_;
    host_.handle->set(hwnd_);

    centerLauncher(hwnd_);

    DWORD corners = kCornerRound;
    DwmSetWindowAttribute(hwnd_, kCornerPreference, &corners, sizeof corners);
    MARGINS frame{1, 1, 1, 1};
    DwmExtendFrameIntoClientArea(hwnd_, &frame);

    auto timeout =
        std::clamp<std::chrono::milliseconds::rep>(host_.openTimeout.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    SetTimer(hwnd_, kOpenTimer, static_cast<UINT>(timeout), nullptr);

    webStarted_ = true;
    webEvents events;
    events.command = [w = &w_](const webCommand& cmd) { w->handleCommand(cmd); };
    events.failed = [w = &w_](base::Error err) { w->webFailed(std::move(err)); };
    events.closing = [w = &w_] { return w->isClosing(); };
    if (base::Error err = host_.web->create(hwnd_, *runtime, userData, std::move(events))) return err;

    return messageLoop();
}

base::Error windowRun::messageLoop() {
    MSG msg{};
    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) return base::lastSystemError("GetMessageW");
        if (got == 0) return w_.error();
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void windowRun::cleanUp() {
    if (webStarted_) host_.web->close();
    if (hwnd_ && IsWindow(hwnd_)) {
        DestroyWindow(hwnd_);
        // Its WM_DESTROY posted a quit for a loop that no longer runs; left
        // behind, it would end the caller's next modal loop at once (the
        // message box that reports why the window failed).
        MSG quit;
        PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    }
    if (hwnd_) {
        host_.handle->set(nullptr);
        w_.hwnd = nullptr;
    }
    if (classRegistered_) UnregisterClassW(kClassName, instance_);
    if (smallIcon_) DestroyIcon(smallIcon_);
    if (largeIcon_) DestroyIcon(largeIcon_);
    if (referenceSet_) running = {};
    if (comStarted_) CoUninitialize();
    w_.end();
}

}  // namespace

void bindWindowOps(windowOps& ops, const hostOps& host) {
    std::shared_ptr<windowHandle> handle = host.handle;
    std::shared_ptr<webHost> web = host.web;
    ops.postMessage = [handle](std::uint32_t message, std::uintptr_t param) {
        // Without a window a post would land in the posting thread's own queue.
        if (HWND hwnd = handle->get()) PostMessageW(hwnd, message, static_cast<WPARAM>(param), 0);
    };
    ops.show = [handle](windowShow how) {
        HWND hwnd = handle->get();
        if (!hwnd) return;
        switch (how) {
            case windowShow::minimize: ShowWindow(hwnd, SW_MINIMIZE); break;
            case windowShow::restore:
                ShowWindow(hwnd, SW_RESTORE);
                SetForegroundWindow(hwnd);
                break;
            case windowShow::showNoActivate: ShowWindow(hwnd, SW_SHOWNOACTIVATE); break;
        }
    };
    ops.showMain = [handle] {
        HWND hwnd = handle->get();
        if (!hwnd) return;
        KillTimer(hwnd, kOpenTimer);
        showMainWindow(hwnd);
    };
    ops.destroy = [handle, web] {
        web->close();
        HWND hwnd = handle->get();
        if (hwnd && IsWindow(hwnd)) DestroyWindow(hwnd);
    };
    ops.webExists = [web] { return web->exists(); };
    ops.postJSON = [web](std::string_view json) { return web->postJSON(json); };
    ops.nativeDrag = [web] { return web->nativeDrag(); };
    ops.focusWeb = [web] { web->focus(); };
}

base::Error runWindow(launcherWindow& w, const hostOps& host) {
    windowRun run(w, host);
    return run.run();
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    launcherWindow* w = running.window;
    if (!w) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_DESTROY:
            if (running.handle && running.handle->get() == hwnd) running.handle->set(nullptr);
            PostQuitMessage(0);
            return 0;
        case WM_MOVE:
            if (running.web->exists()) running.web->parentMoved();
            break;
        case WM_SIZE: running.web->layout(); break;
        case WM_CLOSE: w->requestClose(); return 0;
        case WM_ERASEBKGND: paintBackground(hwnd, reinterpret_cast<HDC>(wParam)); return 1;
        case WM_NCCALCSIZE: return 0;  // the whole window is client area
        case WM_SYSCOMMAND: {
            // The launcher has one size: no maximizing, no resizing by menu
            // or keyboard. Minimizing goes through.
            WPARAM command = wParam & 0xFFF0;
            if (command == SC_SIZE || command == SC_MAXIMIZE) return 0;
            break;
        }
        case WM_TIMER:
            if (wParam == kOpenTimer) {
                KillTimer(hwnd, kOpenTimer);
                w->webFailed(errOpenTimeout);
            }
            return 0;
        case WM_DPICHANGED: {
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            windowPlace place = dpiChangedPlace(
                {static_cast<std::int32_t>(suggested->left), static_cast<std::int32_t>(suggested->top),
                 static_cast<std::int32_t>(suggested->right), static_cast<std::int32_t>(suggested->bottom)},
                LOWORD(wParam));
            SetWindowPos(hwnd, nullptr, place.x, place.y, place.width, place.height, kPlaceFlags);
            return 0;
        }
        case msgDrain: w->drain(); return 0;
        case msgWorkerDone: w->workerDone(static_cast<std::uintptr_t>(wParam)); return 0;
        case msgPainted: w->painted(); return 0;
        case msgDrag: startCaptionDrag(hwnd); return 0;
        default: break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void centerLauncher(HWND hwnd) {
    HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!monitor || !GetMonitorInfoW(monitor, &info)) return;
    const RECT& work = info.rcWork;
    windowPlace place = centeredPlace({static_cast<std::int32_t>(work.left), static_cast<std::int32_t>(work.top),
                                       static_cast<std::int32_t>(work.right), static_cast<std::int32_t>(work.bottom)},
                                      windowDPI(hwnd));
    SetWindowPos(hwnd, nullptr, place.x, place.y, place.width, place.height, kPlaceFlags);
}

HICON loadLauncherIcon(HINSTANCE instance, int widthMetric, int heightMetric) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(widthMetric),
                                         GetSystemMetrics(heightMetric), 0));
}

UINT windowDPI(HWND hwnd) {
    const dpiApi& api = dpiFunctions();
    UINT dpi = 0;
    if (hwnd) {
        if (api.forWindow) dpi = api.forWindow(hwnd);
    } else if (api.forSystem) {
        dpi = api.forSystem();
    }
    return effectiveDPI(dpi);
}

}  // namespace launcher
