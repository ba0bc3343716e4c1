#include "base/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace base {
namespace {

TEST(Secret, WipeZeroesBytes) {
    std::uint8_t buf[16];
    std::fill(std::begin(buf), std::end(buf), 0xAB);
    wipe(std::span<std::uint8_t>(buf));
    EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](std::uint8_t b) { return b == 0; }));
}

TEST(Secret, WipeStringClearsWholeCapacity) {
    std::string s = "contrasena-muy-larga-para-el-buffer-corto";
    const char* data = s.data();
    std::size_t cap = s.capacity();
    s.resize(3);  // the rest of the secret still sits in the buffer
    wipe(s);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.data(), data);  // same storage, now zeroed
    for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST(Secret, BytesMoveAndWipe) {
    SecretBytes a = SecretBytes::fromText("clave");
    EXPECT_EQ(a.view(), "clave");
    SecretBytes b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "clave");
    b.wipe();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.data(), nullptr);
    SecretBytes c(4);
    EXPECT_EQ(c.size(), 4u);
    EXPECT_EQ(c.view(), std::string(4, '\0'));
}

TEST(Secret, Utf8OfUtf16) {
    struct Case {
        const char* name;
        std::u16string text;
        std::string want;
    };
    const Case cases[] = {
        {"empty", u"", ""},
        {"ASCII", u"clave", "clave"},
        {"two bytes", u"\u00f1and\u00fa", "\u00f1and\u00fa"},
        {"three bytes, the worst case", u"\u20ac\u20ac", "\xE2\x82\xAC\xE2\x82\xAC"},
        {"surrogate pair", u"a\U0001F600", "a\xF0\x9F\x98\x80"},
        {"lone high surrogate", u"a\xD83D!", "a\uFFFD!"},
        {"high surrogate at the end", u"a\xD83D", "a\uFFFD"},
        {"lone low surrogate", u"\xDE00", "\uFFFD"},
        {"reversed pair", u"\xDE00\xD83D", "\uFFFD\uFFFD"},
        {"last BMP character", u"\uffff", "\xEF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SecretBytes got = secretUtf8(c.text);
        EXPECT_EQ(got.view(), c.want) << c.name;
        EXPECT_EQ(got.size(), c.want.size()) << c.name;
    }
}

}  // namespace
}  // namespace base
