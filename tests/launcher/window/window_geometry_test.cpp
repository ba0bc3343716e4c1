#include "launcher/window/window_geometry.h"

#include <gtest/gtest.h>

#include <ostream>

namespace launcher {

// Readable failures.
[[maybe_unused]] static void PrintTo(const windowPlace& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ") " << p.width << " x " << p.height;
}

[[maybe_unused]] static void PrintTo(const launcherExtent& e, std::ostream* os) {
    *os << e.width << " x " << e.height;
}

namespace {

TEST(WindowGeometry, LauncherSizeScalesWithIntegerDivision) {
    struct Case {
        std::uint32_t dpi;
        launcherExtent want;
    };
    const Case cases[] = {
        {96, {1100, 640}},   {120, {1375, 800}},        {144, {1650, 960}},
        {192, {2200, 1280}}, {72, {825, 480}},          {100, {1145, 666}},  // 114583/100 and 66666/100 truncated
        {97, {1111, 646}},   {65535, {750921, 436900}},
    };
    for (const auto& c : cases) EXPECT_EQ(launcherSize(c.dpi), c.want) << "dpi " << c.dpi;
}

TEST(WindowGeometry, NoReportedDPIMeans96) {
    EXPECT_EQ(effectiveDPI(0), 96u);
    EXPECT_EQ(effectiveDPI(144), 144u);
    EXPECT_EQ(effectiveDPI(96), 96u);
}

TEST(WindowGeometry, CenteredOnTheWorkArea) {
    struct Case {
        const char* name;
        screenRect work;
        std::uint32_t dpi;
        windowPlace want;
    };
    const Case cases[] = {
        {"full HD at 96", {0, 0, 1920, 1040}, 96, {410, 200, 1100, 640}},
        {"full HD at 144", {0, 0, 1920, 1040}, 144, {135, 40, 1650, 960}},
        {"work area after a taskbar on the left", {48, 0, 1920, 1080}, 96, {434, 220, 1100, 640}},
        {"secondary-style offsets", {-1280, -200, 0, 824}, 96, {-1190, -8, 1100, 640}},
        {"odd remainder truncated", {0, 0, 1101, 641}, 96, {0, 0, 1100, 640}},
        // Larger than the work area: negative offsets, the overhang shared.
        {"work area smaller than the window", {0, 0, 1000, 600}, 96, {-50, -20, 1100, 640}},
        {"much smaller at 192", {0, 0, 1920, 1200}, 192, {-140, -40, 2200, 1280}},
        {"odd negative remainder truncates toward zero", {0, 0, 1099, 639}, 96, {0, 0, 1100, 640}},
        {"odd negative remainder beyond one", {0, 0, 1097, 637}, 96, {-1, -1, 1100, 640}},
        {"smaller and offset", {100, 50, 900, 650}, 96, {-50, 30, 1100, 640}},
    };
    for (const auto& c : cases) EXPECT_EQ(centeredPlace(c.work, c.dpi), c.want) << c.name;
}

TEST(WindowGeometry, DPIChangeKeepsTheSuggestedCornerAndIgnoresItsSize) {
    struct Case {
        const char* name;
        screenRect suggested;
        std::uint32_t dpi;
        windowPlace want;
    };
    const Case cases[] = {
        {"to 144", {300, 200, 1000, 700}, 144, {300, 200, 1650, 960}},
        {"to 120 with the suggested size matching another DPI",
         {10, 20, 10 + 1650, 20 + 960},
         120,
         {10, 20, 1375, 800}},
        {"back to 96 on a monitor left of the primary", {-1700, -100, -100, 900}, 96, {-1700, -100, 1100, 640}},
    };
    for (const auto& c : cases) EXPECT_EQ(dpiChangedPlace(c.suggested, c.dpi), c.want) << c.name;
}

TEST(WindowGeometry, PointParamPacksSixteenBitWords) {
    struct Case {
        std::int32_t x, y;
        std::uint32_t want;
    };
    const Case cases[] = {
        {0, 0, 0}, {100, 200, 0x00C80064}, {-1, 5, 0x0005FFFF}, {-140, -40, 0xFFD8FF74}, {1919, 1199, 0x04AF077F},
    };
    for (const auto& c : cases) {
        std::uint32_t got = pointParam(c.x, c.y);
        EXPECT_EQ(got, c.want) << c.x << "," << c.y;
        // The receiver reads the words back signed.
        EXPECT_EQ(static_cast<std::int16_t>(got & 0xFFFF), c.x);
        EXPECT_EQ(static_cast<std::int16_t>(got >> 16), c.y);
    }
}

}  // namespace
}  // namespace launcher
