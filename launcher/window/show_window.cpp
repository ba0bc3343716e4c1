#include "launcher/window/show_window.h"

namespace launcher {

void showMainWindowWith(const ShowWindowOps& ops) {
    StartupShow si = ops.startupInfo();
    ops.showNormal();
    constexpr std::uint32_t useShowWindow = 0x1;  // STARTF_USESHOWWINDOW
    if ((si.flags & useShowWindow) && si.showValue == 0 && !ops.isVisible()) ops.showNormal();
}

}  // namespace launcher
