#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, TrimSpaceUnicode) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", ""},
        {"  a b \t\r\n", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
        {"\xE2\x80\x83y\xC2\x85", "y"},      // em space, next line
        {"\xC3\xA1", "\xC3\xA1"},            // a letter, not a space
        {"\xFF ", "\xFF"},                   // invalid byte is kept
        {"\x80\x80 z", "\x80\x80 z"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(Text, Fields) {
    auto f = fields("  uno\tdos\r\n\n tres ");
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], "uno");
    EXPECT_EQ(f[1], "dos");
    EXPECT_EQ(f[2], "tres");
    EXPECT_TRUE(fields(" \t ").empty());
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(validUtf8("a\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80"));
    const char* bad[] = {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xF8\x88\x80\x80\x80"};
    for (const char* b : bad) EXPECT_FALSE(validUtf8(b)) << quote(b);
}

TEST(Text, CodePoints) {
    EXPECT_EQ(codePoints("a\xC3\xB1\xE2\x80\xA6"), 3u);
    EXPECT_EQ(codePoints("\xFF\xFE"), 2u);
    EXPECT_EQ(firstCodePoints("\xC3\xB1\xC3\xB1\xC3\xB1", 2), "\xC3\xB1\xC3\xB1");
    EXPECT_EQ(firstCodePoints("ab", 5), "ab");
}

TEST(Text, QuoteLikeGo) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"server_ip", "\"server_ip\""},
        {"a\"b", "\"a\\\"b\""},
        {"tab\there", "\"tab\\there\""},
        {"\x7f", "\"\\x7f\""},
        {"\xFF", "\"\\xff\""},
        {"\xC3\xB1", "\"\xC3\xB1\""},
        {"\xE2\x80\xA8", "\"\\u2028\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Text, Utf16RoundTrip) {
    std::string s = "Actualización \xE2\x80\xA6 \xF0\x9F\x98\x80";
    auto w = utf8ToUtf16(s);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), 18u);  // 16 plus the emoji as a surrogate pair
    auto back = utf16ToUtf8(*w);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    EXPECT_FALSE(utf8ToUtf16("\xFF"));
    EXPECT_FALSE(utf16ToUtf8(std::u16string(1, u'\xD800')));
}

TEST(Text, Utf16IntoACallersBuffer) {
    struct Case {
        std::string in;
        std::u16string want;
    };
    const Case cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xB1", u"\u00F1"},                   // two bytes, one unit
        {"\xE2\x82\xAC", u"\u20AC"},               // three bytes, one unit
        {"\xF0\x9F\x98\x80", u"\U0001F600"},       // four bytes, a surrogate pair
        {"a\xFF\xC0z", u"a\uFFFD\uFFFDz"},         // each invalid byte is one U+FFFD
        {"\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD"},  // a cut sequence
    };
    for (const Case& c : cases) {
        std::u16string out(c.in.size(), u'#');
        std::size_t n = utf8ToUtf16Into(c.in, out);
        EXPECT_EQ(out.substr(0, n), c.want) << c.in;
        EXPECT_EQ(utf8ToUtf16Lossy(c.in), c.want) << c.in;
        EXPECT_LE(n, c.in.size()) << c.in;
    }
    // One unit short of the input's length is refused whole.
    std::u16string small(2, u'#');
    EXPECT_EQ(utf8ToUtf16Into("abc", small), 0u);
    EXPECT_EQ(small, u"##");
}

TEST(Text, ParseInt64) {
    struct Case {
        const char* in;
        std::optional<long long> want;
    };
    const Case cases[] = {
        {"0", 0}, {"12", 12}, {"+12", 12}, {"-12", -12}, {"007", 7},
        {"9223372036854775807", 9223372036854775807LL}, {"-9223372036854775808", -9223372036854775807LL - 1},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"", std::nullopt}, {"-", std::nullopt}, {"x12", std::nullopt}, {"1 2", std::nullopt}, {" 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << c.in;
}

TEST(Text, AsciiHelpers) {
    EXPECT_EQ(asciiLower("SeRvEr_IP \xC3\x91"), "server_ip \xC3\x91");
    EXPECT_TRUE(startsWith("orvel.ini", "orvel"));
    EXPECT_FALSE(startsWith("or", "orvel"));
    EXPECT_TRUE(endsWith("launcher.log", ".log"));
    EXPECT_FALSE(endsWith("g", ".log"));
}

}  // namespace
}  // namespace base
