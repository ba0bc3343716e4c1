#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/text.h"

using namespace std::string_literals;

namespace base {
namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Hex, RoundTripEitherCase) {
    EXPECT_EQ(hexEncode(std::string_view("\x00\xab\xff", 3)), "00abff");
    auto d = hexDecode("00AbfF");
    ASSERT_TRUE(d);
    EXPECT_EQ(str(*d), std::string("\x00\xab\xff", 3));
    EXPECT_TRUE(hexDecode("")->empty());
}

TEST(Hex, Refusals) {
    for (const char* bad : {"0", "0g", "zz", " 00", "00 ", "0x00"}) {
        auto d = hexDecode(bad);
        ASSERT_FALSE(d) << bad;
        EXPECT_TRUE(d.error().is(errBadHex));
    }
    EXPECT_TRUE(hexDecodeSize(std::string(64, 'a'), 32));
    EXPECT_FALSE(hexDecodeSize(std::string(62, 'a'), 32));
    EXPECT_FALSE(hexDecodeSize(std::string(66, 'a'), 32));
}

TEST(Base64, EncodeStandardPadded) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                          {std::string("\xfb\xff", 2), "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.in), c.want);
        auto back = base64Decode(c.want);
        ASSERT_TRUE(back) << c.want;
        EXPECT_EQ(str(*back), c.in);
    }
}

TEST(Base64, StrictRefusals) {
    const char* bad[] = {
        "Zg",        // padding required
        "Zg=",       // incomplete group
        "Zh==",      // unused bits not zero
        "Zm9=",      // unused bits not zero
        "Z===",      // padding too early
        "Zg==Zg==",  // data after the end
        "Zm9v\n",    // line breaks only when allowed
        "Zm-v",      // URL alphabet
        "Zm9v ",
        "=Zm9",
    };
    for (const char* b : bad) {
        auto d = base64Decode(b);
        ASSERT_FALSE(d) << quote(b);
        EXPECT_TRUE(d.error().is(errBadBase64)) << b;
    }
}

TEST(Base64, LineBreaksSkippedWhenAllowed) {
    auto d = base64Decode("Zm9v\r\nYmFy\nYg=\n=", {.skipLineBreaks = true});
    ASSERT_TRUE(d);
    EXPECT_EQ(str(*d), "foobarb");
    EXPECT_FALSE(base64Decode("Zm9v\tYmFy", {.skipLineBreaks = true}));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(Base64, DecodeAppendKeepsPrefix) {
    std::string out = "tag\0"s;
    ASSERT_FALSE(base64DecodeAppend("Zm9v\nYg==", out, {.skipLineBreaks = true}));
    EXPECT_EQ(out, "tag\0foob"s);
    EXPECT_TRUE(base64DecodeAppend("Zm9vYh==", out).is(errBadBase64));
    EXPECT_EQ(out, "tag\0foob"s);  // untouched on error
}

}  // namespace
}  // namespace base
