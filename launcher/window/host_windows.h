// The launcher's only window: a borderless, rounded, fixed-size Win32 window
// that stays hidden until the page has painted, hosts the web view and runs
// the message loop on the calling thread. The window procedure routes the
// system's messages and the window logic's private ones to launcherWindow.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "launcher/window/launcher_window.h"
#include "launcher/window/web_host.h"

namespace launcher {

inline constexpr UINT_PTR kOpenTimer = 2;
inline constexpr std::chrono::milliseconds kOpenTimeout{20000};
inline constexpr COLORREF kBackground = RGB(5, 7, 28);

extern const base::Error errOpenTimeout;  // "tiempo de apertura de WebView2 agotado"

// The window the window operations act on: set once the window exists,
// cleared when it is destroyed. Workers read it to post their messages.
class windowHandle {
public:
    HWND get() const { return hwnd_.load(); }
    void set(HWND hwnd) { hwnd_.store(hwnd); }

private:
    std::atomic<HWND> hwnd_{nullptr};
};

// What runWindow needs besides the window record.
struct hostOps {
    std::shared_ptr<webHost> web;
    ensureEvergreenFn ensureEvergreen;
    // How long the page may take to paint before the window gives up.
    std::chrono::milliseconds openTimeout = kOpenTimeout;
    // Shared with the window record's operations (bindWindowOps).
    std::shared_ptr<windowHandle> handle = std::make_shared<windowHandle>();
};

// Fills the window and web host members of ops (postMessage, show, showMain,
// destroy, webExists, postJSON, nativeDrag, focusWeb) so that they act on
// host's window and web host. The window record is made with these ops and
// then run with the same host.
void bindWindowOps(windowOps& ops, const hostOps& host);

// Sets the window up, runs the message loop until the window is destroyed,
// and cleans up in reverse order (then w.end()). Returns the window's error
// (success after an ordinary close) or the error of the failed set-up step.
// Called once, on the thread that is to own the window.
[[nodiscard]] base::Error runWindow(launcherWindow& w, const hostOps& host);

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Sizes the window for its DPI and centres it on the primary monitor's work
// area; leaves it where it is when the monitor cannot be read.
void centerLauncher(HWND hwnd);

// Icon resource 1 at the size of the two system metrics.
HICON loadLauncherIcon(HINSTANCE instance, int widthMetric, int heightMetric);

// The window's DPI, or the system's without a window; 96 when the system
// cannot tell.
UINT windowDPI(HWND hwnd);

}  // namespace launcher
