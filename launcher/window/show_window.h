// The first showing of the main window. Windows applies the show value the
// process was started with to the first ShowWindow call, so a launcher
// started hidden needs a second call to become visible.
#pragma once

#include <cstdint>
#include <functional>

namespace launcher {

struct StartupShow {
    std::uint32_t flags = 0;      // STARTUPINFOW.dwFlags
    std::uint16_t showValue = 0;  // STARTUPINFOW.wShowWindow
};

struct ShowWindowOps {
    std::function<StartupShow()> startupInfo;
    std::function<void()> showNormal;  // ShowWindow(hwnd, SW_SHOWNORMAL)
    std::function<bool()> isVisible;
};

void showMainWindowWith(const ShowWindowOps& ops);

}  // namespace launcher
