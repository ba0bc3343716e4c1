#include <gtest/gtest.h>

#include "launcher/entry/build_settings.h"

namespace launcher {
namespace {

TEST(BuildNumber, Parse) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"15", 15}, {"2", 2}, {"2147483647", 2147483647}, {"015", 15}, {"+7", 7},
        {"1", std::nullopt}, {"0", std::nullopt}, {"-15", std::nullopt}, {"2147483648", std::nullopt},
        {"", std::nullopt}, {"15a", std::nullopt}, {" 15", std::nullopt}, {"+", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseBuildText(c.text), c.want) << c.text;
}

TEST(BuildNumber, ThisBuild) {
    // The test build uses the default build text.
    EXPECT_EQ(buildSettings().buildText, "15");
    EXPECT_EQ(buildNumber(), 15);
    EXPECT_EQ(launcherBuild(), 15);
}

TEST(BuildNumberDeathTest, InvalidTextStopsTheProcess) {
    EXPECT_EQ(requireBuildNumber("12"), 12);
    EXPECT_EXIT(requireBuildNumber("1"), ::testing::ExitedWithCode(2), "version de build invalida");
    EXPECT_EXIT(requireBuildNumber("quince"), ::testing::ExitedWithCode(2), "version de build invalida");
}

}  // namespace
}  // namespace launcher
