#include "launcher/window/message_windows.h"

#include "base/wide_windows.h"
#include "launcher/window/show_window.h"

namespace launcher {

int message(std::string_view text) {
    std::wstring wtext = base::wideLossy(text);
    return MessageBoxW(nullptr, wtext.c_str(), L"Vuro Orvel", MB_OK | MB_ICONERROR);
}

void showMainWindow(HWND hwnd) {
    ShowWindowOps ops;
    ops.startupInfo = [] {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        GetStartupInfoW(&si);
        return StartupShow{si.dwFlags, si.wShowWindow};
    };
    ops.showNormal = [hwnd] { ShowWindow(hwnd, SW_SHOWNORMAL); };
    ops.isVisible = [hwnd] { return IsWindowVisible(hwnd) != FALSE; };
    showMainWindowWith(ops);
}

}  // namespace launcher
