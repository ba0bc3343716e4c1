#include "tools/orvel/args.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

const ArgSpec kSpec{{"key", "sequence"}, {"force"}, 1};

TEST(ParseArgs, ValuesFlagsAndPositionals) {
    auto a = parseArgs({"--key", "k.pem", "--sequence=7", "--force", "DIR"}, kSpec);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->value("key"), "k.pem");
    EXPECT_EQ(a->value("sequence"), "7");
    EXPECT_TRUE(a->flags.contains("force"));
    EXPECT_EQ(a->positionals, std::vector<std::string>{"DIR"});
    EXPECT_FALSE(a->value("missing"));
}

TEST(ParseArgs, HelpWinsOverEverythingElse) {
    auto a = parseArgs({"--bogus", "--help"}, kSpec);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->flags.contains("help"));
}

TEST(ParseArgs, BadUsage) {
    struct Case {
        std::vector<std::string> argv;
        const char* why;
    } cases[] = {
        {{"--bogus", "x", "DIR"}, "unknown option"},
        {{"DIR", "--key"}, "missing value"},
        {{"--key", "a", "--key", "b", "DIR"}, "repeated option"},
        {{"--force=yes", "DIR"}, "flag with a value"},
        {{}, "missing positional"},
        {{"A", "B"}, "extra positional"},
    };
    for (const auto& c : cases) {
        auto a = parseArgs(c.argv, kSpec);
        ASSERT_FALSE(a) << c.why;
        EXPECT_TRUE(a.error().is(errUsage)) << c.why << ": " << a.error().text();
    }
}

TEST(IntegerOption, RangeAndFallback) {
    auto a = parseArgs({"--sequence", "31", "D"}, kSpec);
    ASSERT_TRUE(a);
    EXPECT_EQ(integerOption(*a, "sequence", 5, 1, 31).value(), 31);
    EXPECT_TRUE(integerOption(*a, "sequence", 5, 1, 30).error().is(errUsage));
    EXPECT_EQ(integerOption(*a, "key", 5, 1, 30).value(), 5);
    auto bad = parseArgs({"--sequence", "1x", "D"}, kSpec);
    ASSERT_TRUE(bad);
    EXPECT_TRUE(integerOption(*bad, "sequence", 5, 1, 30).error().is(errUsage));
    EXPECT_TRUE(required(*a, "key").error().is(errUsage));
}

}  // namespace
}  // namespace orvel
