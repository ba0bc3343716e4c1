#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace base {
namespace {

const Error errSentinel = Error::make("centinela");
const Error errOther = Error::make("centinela");  // same text, other value

TEST(Error, SuccessIsEmpty) {
    Error ok;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.text(), "");
    EXPECT_FALSE(ok.is(errSentinel));
    EXPECT_TRUE(ok.is(Error()));
}

TEST(Error, IdentityNotText) {
    EXPECT_TRUE(errSentinel.is(errSentinel));
    EXPECT_FALSE(errSentinel.is(errOther));
    EXPECT_EQ(errSentinel.text(), errOther.text());
}

TEST(Error, WrapKeepsCauseAtAnyDepth) {
    Error once = wrap(errSentinel, "leer catalogo");
    Error twice = errorf("stage %s: %w", "a/b.dll", once);
    EXPECT_EQ(once.text(), "leer catalogo: centinela");
    EXPECT_EQ(twice.text(), "stage a/b.dll: leer catalogo: centinela");
    EXPECT_TRUE(twice.is(errSentinel));
    EXPECT_TRUE(twice.is(once));
    EXPECT_FALSE(twice.is(errOther));
    EXPECT_FALSE(wrap(Error(), "nada"));
}

TEST(Error, JoinTextsOnLinesMembersRecognised) {
    Error a = errorf("inventario activo %s: %w", "x", errSentinel);
    Error b = Error::make("segundo");
    Error j = join({a, Error(), b});
    EXPECT_EQ(j.text(), "inventario activo x: centinela\nsegundo");
    EXPECT_TRUE(j.is(errSentinel));
    EXPECT_TRUE(j.is(b));
    EXPECT_EQ(j.causes().size(), 2u);
    EXPECT_FALSE(join({}));
    EXPECT_FALSE(join({Error(), Error()}));
    EXPECT_TRUE(join({b}).sameAs(b));
}

TEST(Error, SystemErrorCarriesCodeAndKind) {
    Error sys = Error::system("open x: no such file", 2, errNotFound);
    Error outer = wrap(sys, "leer");
    EXPECT_TRUE(outer.is(errNotFound));
    EXPECT_EQ(outer.nativeCode(), 2);
    EXPECT_EQ(Error::make("x").nativeCode(), 0);
}

TEST(Format, Verbs) {
    struct Case {
        std::string got, want;
    };
    Error e = Error::make("causa");
    const Case cases[] = {
        {format("a=%s b=%d", "x", 42), "a=x b=42"},
        {format("%d", -7), "-7"},
        {format("%d", 18446744073709551615ull), "18446744073709551615"},
        {format("%t/%t", true, false), "true/false"},
        {format("%q", "a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\""},
        {format("%s HRESULT=0x%08X", "iniciar COM", 0x80004005u), "iniciar COM HRESULT=0x80004005"},
        {format("%x", std::string_view("\x01\xff", 2)), "01ff"},
        {format("%5d|%05d", 42, -42), "   42|-0042"},
        {format("100%%"), "100%"},
        {format("%s", e), "causa"},
        {format("%s %s", "solo"), "solo %!s(MISSING)"},
        {format("%s", Error()), "<nil>"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfWithSeveralCauses) {
    Error a = Error::make("a"), b = Error::make("b");
    Error both = errorf("%w y %w", a, b);
    EXPECT_EQ(both.text(), "a y b");
    EXPECT_TRUE(both.is(a));
    EXPECT_TRUE(both.is(b));
    Error plain = errorf("sin causa %s", a);  // %s does not keep the cause
    EXPECT_FALSE(plain.is(a));
}

TEST(Result, ValueOrError) {
    auto half = [](int v) -> Result<int> {
        if (v % 2) return fail(errorf("impar %d: %w", v, errSentinel));
        return v / 2;
    };
    ASSERT_TRUE(half(4).has_value());
    EXPECT_EQ(*half(4), 2);
    auto bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(errSentinel));
}

}  // namespace
}  // namespace base
