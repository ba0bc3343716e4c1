#include "launcher/window/window_geometry.h"

namespace launcher {

std::uint32_t effectiveDPI(std::uint32_t reported) {
    return reported == 0 ? kDefaultDPI : reported;
}

launcherExtent launcherSize(std::uint32_t dpi) {
    // 64-bit products: a DPI from a message can be any 16-bit value.
    std::uint64_t d = dpi;
    return {static_cast<std::int32_t>(d * kLauncherWidth / kDefaultDPI),
            static_cast<std::int32_t>(d * kLauncherHeight / kDefaultDPI)};
}

windowPlace centeredPlace(const screenRect& work, std::uint32_t dpi) {
    launcherExtent size = launcherSize(dpi);
    // Signed arithmetic, truncating toward zero like the system's own.
    std::int64_t workWidth = std::int64_t{work.right} - work.left;
    std::int64_t workHeight = std::int64_t{work.bottom} - work.top;
    std::int64_t x = work.left + (workWidth - size.width) / 2;
    std::int64_t y = work.top + (workHeight - size.height) / 2;
    return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), size.width, size.height};
}

windowPlace dpiChangedPlace(const screenRect& suggested, std::uint32_t dpi) {
    launcherExtent size = launcherSize(dpi);
    return {suggested.left, suggested.top, size.width, size.height};
}

std::uint32_t pointParam(std::int32_t x, std::int32_t y) {
    return (static_cast<std::uint32_t>(x) & 0xFFFFu) | ((static_cast<std::uint32_t>(y) & 0xFFFFu) << 16);
}

}  // namespace launcher
