#include "launcher/window/show_window.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(ShowMainWindow, SecondShowOnlyWhenStartedHiddenAndStillHidden) {
    struct Case {
        const char* name;
        StartupShow si;
        bool visibleAfterFirst;
        int wantShows;
        bool wantAsked;
    };
    const Case cases[] = {
        {"ordinary start", {0, 0}, false, 1, false},
        {"show value given, normal", {1, 1}, true, 1, false},
        {"started hidden, still hidden", {1, 0}, false, 2, true},
        {"started hidden, already visible", {1, 0}, true, 1, true},
        {"hidden value without the flag", {0x100, 0}, false, 1, false},
        {"minimized start", {1, 7}, false, 1, false},
    };
    for (const auto& c : cases) {
        int shows = 0;
        bool asked = false;
        ShowWindowOps ops;
        ops.startupInfo = [&] { return c.si; };
        ops.showNormal = [&] { ++shows; };
        ops.isVisible = [&] {
            asked = true;
            return c.visibleAfterFirst;
        };
        showMainWindowWith(ops);
        EXPECT_EQ(shows, c.wantShows) << c.name;
        EXPECT_EQ(asked, c.wantAsked) << c.name;
    }
}

}  // namespace
}  // namespace launcher
