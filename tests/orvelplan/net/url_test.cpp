#include "orvelplan/net/url.h"

#include <gtest/gtest.h>

#include "base/shared_errors.h"
#include "base/text.h"

namespace orvelplan {
namespace {

struct Parsed {
    std::string scheme;
    bool authority;
    bool userInfo;
    std::string host;
    std::string port;
    std::string path;
    bool query;
    std::string queryText;
    bool fragment;
    std::string fragmentText;
    std::string opaque;
};

struct GoodCase {
    std::string text;
    Parsed want;
};

TEST(URL, ParsesEveryPartAsWritten) {
    const std::vector<GoodCase> cases = {
        {"https://origen.example", {"https", true, false, "origen.example", "", "", false, "", false, "", ""}},
        {"HTTPS://Origen.EXAMPLE:8443/a/B%2fc",
         {"https", true, false, "Origen.EXAMPLE", "8443", "/a/B%2fc", false, "", false, "", ""}},
        {"https://origen.example/", {"https", true, false, "origen.example", "", "/", false, "", false, "", ""}},
        {"https://origen.example?", {"https", true, false, "origen.example", "", "", true, "", false, "", ""}},
        {"https://origen.example/.release.json?",
         {"https", true, false, "origen.example", "", "/.release.json", true, "", false, "", ""}},
        {"https://origen.example/x?a=1&b=/?c",
         {"https", true, false, "origen.example", "", "/x", true, "a=1&b=/?c", false, "", ""}},
        {"https://origen.example#", {"https", true, false, "origen.example", "", "", false, "", true, "", ""}},
        {"https://origen.example/x?#f?g/",
         {"https", true, false, "origen.example", "", "/x", true, "", true, "f?g/", ""}},
        {"https://usuario:clave@origen.example/",
         {"https", true, true, "origen.example", "", "/", false, "", false, "", ""}},
        {"https://@origen.example", {"https", true, true, "origen.example", "", "", false, "", false, "", ""}},
        {"https://[::1]:8443/x", {"https", true, false, "[::1]", "8443", "/x", false, "", false, "", ""}},
        {"https://[2001:db8::7]", {"https", true, false, "[2001:db8::7]", "", "", false, "", false, "", ""}},
        {"https://127.0.0.1:443", {"https", true, false, "127.0.0.1", "443", "", false, "", false, "", ""}},
        {"https://a_b-c.example:65535", {"https", true, false, "a_b-c.example", "65535", "", false, "", false, "", ""}},
        {"https:///x", {"https", true, false, "", "", "/x", false, "", false, "", ""}},
        {"https://:8443/x", {"https", true, false, "", "8443", "/x", false, "", false, "", ""}},
        {"https:/x", {"https", false, false, "", "", "/x", false, "", false, "", ""}},
        {"https:origen.example/x", {"https", false, false, "", "", "", false, "", false, "", "origen.example/x"}},
        {"mailto:a@b?x#y", {"mailto", false, false, "", "", "", true, "x", true, "y", "a@b"}},
        {"https:", {"https", false, false, "", "", "", false, "", false, "", ""}},
        {"https://origen.example/a/../b/./c//d",
         {"https", true, false, "origen.example", "", "/a/../b/./c//d", false, "", false, "", ""}},
        {"https://origen.example/a:b@c!$&'()*+,;=~",
         {"https", true, false, "origen.example", "", "/a:b@c!$&'()*+,;=~", false, "", false, "", ""}},
        {"x-1.y+z://h", {"x-1.y+z", true, false, "h", "", "", false, "", false, "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base::quote(c.text));
        auto u = parseURL(c.text);
        ASSERT_TRUE(u) << u.error().text();
        EXPECT_EQ(u->scheme, c.want.scheme);
        EXPECT_EQ(u->hasAuthority, c.want.authority);
        EXPECT_EQ(u->hasUserInfo, c.want.userInfo);
        EXPECT_EQ(u->host, c.want.host);
        EXPECT_EQ(u->port, c.want.port);
        EXPECT_EQ(u->path, c.want.path);
        EXPECT_EQ(u->hasQuery, c.want.query);
        EXPECT_EQ(u->query, c.want.queryText);
        EXPECT_EQ(u->hasFragment, c.want.fragment);
        EXPECT_EQ(u->fragment, c.want.fragmentText);
        EXPECT_EQ(u->opaque, c.want.opaque);
        // Nothing is normalised but the scheme's letter case.
        std::string again = c.text;
        for (std::size_t i = 0; i < c.want.scheme.size(); ++i) again[i] = c.want.scheme[i];
        EXPECT_EQ(u->str(), again);
    }
}

TEST(URL, RefusesAnythingLooserThanTheGrammar) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"no scheme", "origen.example/x"},
        {"relative", "/.release.json"},
        {"empty scheme", "://origen.example"},
        {"scheme starts with a digit", "1https://origen.example"},
        {"space in host", "https://orig en.example/"},
        {"space in path", "https://origen.example/a b"},
        {"leading space", " https://origen.example/"},
        {"trailing newline", "https://origen.example/\n"},
        {"tab", "https://origen.example/\tx"},
        {"carriage return and line feed", "https://origen.example/x\r\nHost: otro"},
        {"NUL byte", std::string("https://origen.example/x\0y", 26)},
        {"DEL", "https://origen.example/\x7f"},
        {"non-ASCII", "https://origen.example/\xc3\xa1"},
        {"non-ASCII host", "https://or\xc3\xadgen.example/"},
        {"backslash before @", "https://origen.example\\@otro.example/"},
        {"backslash in path", "https://origen.example/a\\b"},
        {"double quote", "https://origen.example/\"x\""},
        {"angle brackets", "https://origen.example/<x>"},
        {"braces", "https://origen.example/{x}"},
        {"pipe", "https://origen.example/a|b"},
        {"caret", "https://origen.example/a^b"},
        {"backtick", "https://origen.example/a`b"},
        {"bad escape", "https://origen.example/%zz"},
        {"short escape", "https://origen.example/%4"},
        {"escape at end", "https://origen.example/%"},
        {"escape in host", "https://or%41gen.example/"},
        {"sub-delimiter in host", "https://orig!en.example/"},
        {"empty port", "https://origen.example:/"},
        {"port zero", "https://origen.example:0/"},
        {"port with leading zero", "https://origen.example:0443/"},
        {"port out of range", "https://origen.example:65536/"},
        {"port too long", "https://origen.example:123456/"},
        {"port with letters", "https://origen.example:84a3/"},
        {"two ports", "https://origen.example:443:8443/"},
        {"two @", "https://a@b@origen.example/"},
        {"open IPv6 literal", "https://[::1/"},
        {"IPv6 literal with letters", "https://[::g]/"},
        {"IPv6 literal without colon", "https://[127.0.0.1]/"},
        {"IPv6 zone", "https://[fe80::1%25eth0]/"},
        {"text after IPv6 literal", "https://[::1]x/"},
        {"bracket in path", "https://origen.example/[x]"},
        {"second # in fragment", "https://origen.example/x#a#b"},
        {"bracket in query", "https://origen.example/x?[a]"},
    };
    for (const auto& [name, text] : cases) {
        auto u = parseURL(text);
        ASSERT_FALSE(u) << name << ": " << base::quote(text) << " parsed";
        EXPECT_TRUE(u.error().is(base::errUpdateRejected)) << name << ": " << u.error().text();
    }
}

TEST(URL, ReleaseHeadIsDerivedByReplacingThePath) {
    auto u = parseURL("https://Origen.example:8443/.release.json");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->path, "/.release.json");
    EXPECT_FALSE(u->hasQuery);
    URL head = *u;
    head.path = "/.release.head.json";
    EXPECT_EQ(head.str(), "https://Origen.example:8443/.release.head.json");
    EXPECT_EQ(head.hostPort(), "Origen.example:8443");

    // An escaped letter is not the same path.
    auto escaped = parseURL("https://origen.example/.release%2Ejson");
    ASSERT_TRUE(escaped);
    EXPECT_NE(escaped->path, "/.release.json");
}

}  // namespace
}  // namespace orvelplan
