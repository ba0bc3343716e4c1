// The launcher window's geometry: its fixed size per DPI, its place in the
// centre of a work area, and its place after a DPI change. Pure arithmetic,
// so the window layer only reads the screen and applies the result.
#pragma once

#include <cstdint>

namespace launcher {

inline constexpr std::uint32_t kDefaultDPI = 96;
inline constexpr std::int32_t kLauncherWidth = 1100;  // at 96 DPI
inline constexpr std::int32_t kLauncherHeight = 640;

struct launcherExtent {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const launcherExtent&) const = default;
};

// A rectangle in screen coordinates, right and bottom exclusive.
struct screenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

struct windowPlace {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const windowPlace&) const = default;
};

// What the system reported as the DPI, or 96 when it reported nothing.
std::uint32_t effectiveDPI(std::uint32_t reported);

// 1100 x 640 at 96 DPI, scaled with integer division.
launcherExtent launcherSize(std::uint32_t dpi);

// The launcher size centred on the work area. A work area smaller than the
// window gives negative offsets: the window overhangs evenly instead of being
// pushed into a corner.
windowPlace centeredPlace(const screenRect& work, std::uint32_t dpi);

// After a DPI change: the suggested rectangle's top-left corner, the
// launcher size for the new DPI (the suggested size is ignored).
windowPlace dpiChangedPlace(const screenRect& suggested, std::uint32_t dpi);

// A screen point as a mouse message's second parameter: x in the low word,
// y in the high word, each as 16 bits (negative coordinates wrap, as the
// system reads them back signed).
std::uint32_t pointParam(std::int32_t x, std::int32_t y);

}  // namespace launcher
