#include "launcher/web/web_page.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "base/shared_errors.h"

namespace launcher {
namespace {

// A small tree whose images are short byte strings, so whole pages can be
// written out in the expectations.
struct smallTree {
    std::string html = "@@HERO@@|@@LOGO@@|@@SLIDES@@|@@DOTS@@|@@ROWS@@|@@SCRIPT@@";
    std::string script = "run();";
    std::string news = R"({"slides":[{"image":"news1.jpg","date":"1 dic","title":"Uno","text":"Texto"}],"rows":[]})";
    std::string hero = "abc";
    std::string logo = "png";
    std::string art1 = "n1";
    std::string art2 = "n2";
    std::string art3 = "n3";

    fileTree tree() const {
        return {
            {"ui/index.html", html}, {"ui/app.js", script},  {"ui/news.json", news}, {"ui/hero.jpg", hero},
            {"ui/logo.png", logo},   {"ui/news1.jpg", art1}, {"ui/news2.jpg", art2}, {"ui/news3.jpg", art3},
        };
    }
};

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(WebPage, AssemblesTheExactMarkup) {
    smallTree t;
    t.news = R"({"slides":[
        {"image":"news1.jpg","date":"1 dic","title":"Uno","text":"Primero"},
        {"image":"news3.jpg","date":"2 dic","title":"Dos","text":"Segundo"}],
      "rows":[{"date":"3 dic","title":"Fila A"},{"date":"4 dic","title":"Fila B"}]})";
    auto page = assemblePage(t.tree());
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(*page,
              "data:image/jpeg;base64,YWJj|data:image/png;base64,cG5n|"
              "<div class=\"sl on\"><img src=\"data:image/jpeg;base64,bjE=\" alt=\"\"><div class=\"cap\">"
              "<span class=\"tag\">1 dic</span><h3>Uno</h3><p>Primero</p></div></div>"
              "<div class=\"sl\"><img src=\"data:image/jpeg;base64,bjM=\" alt=\"\"><div class=\"cap\">"
              "<span class=\"tag\">2 dic</span><h3>Dos</h3><p>Segundo</p></div></div>|"
              "<i class=\"on\"></i><i class=\"\"></i>|"
              "<div class=\"row\"><span>3 dic</span>Fila A</div><div class=\"row\"><span>4 dic</span>Fila B</div>|"
              "run();");
}

struct failureCase {
    const char* name;
    std::string news;
    const base::Error* want;
    const char* text;  // the error's text, when it is known exactly
};

TEST(WebPage, RefusesBadNews) {
    const std::vector<failureCase> cases = {
        {"no JSON", "{\"slides\":[", &base::errUpdateRejected, nullptr},
        {"unknown key", R"({"slides":[],"rows":[],"extra":1})", &base::errUpdateRejected, nullptr},
        {"wrong type", R"({"slides":{},"rows":[]})", &base::errUpdateRejected, nullptr},
        {"no slides", R"({"slides":[],"rows":[{"date":"1","title":"t"}]})", &errNewsNoBanners, "novedades sin banners"},
        {"slides absent", R"({"rows":[]})", &errNewsNoBanners, "novedades sin banners"},
        {"first slide names the hero", R"({"slides":[{"image":"hero.jpg","date":"","title":"","text":""}]})",
         &errNewsUnknownArt, "arte de novedades desconocido"},
        {"a later slide names another file", R"({"slides":[{"image":"news1.jpg"},{"image":"news4.jpg"}]})",
         &errNewsUnknownArt, "arte de novedades desconocido"},
        {"a path instead of a name", R"({"slides":[{"image":"ui/news1.jpg"}]})", &errNewsUnknownArt,
         "arte de novedades desconocido"},
        {"no image", R"({"slides":[{"date":"1","title":"t","text":"x"}]})", &errNewsUnknownArt,
         "arte de novedades desconocido"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        smallTree t;
        t.news = c.news;
        auto page = assemblePage(t.tree());
        ASSERT_FALSE(page);
        EXPECT_TRUE(page.error().is(*c.want)) << page.error().text();
        if (c.text) {
            EXPECT_EQ(page.error().text(), c.text);
        }
    }
}

TEST(WebPage, ReportsAMissingFile) {
    for (const char* name :
         {"ui/index.html", "ui/app.js", "ui/news.json", "ui/hero.jpg", "ui/logo.png", "ui/news1.jpg"}) {
        SCOPED_TRACE(name);
        smallTree t;
        fileTree tree = t.tree();
        tree.erase(name);
        auto page = assemblePage(tree);
        ASSERT_FALSE(page);
        EXPECT_TRUE(page.error().is(errPageFileMissing));
        EXPECT_NE(page.error().text().find(name), std::string::npos) << page.error().text();
    }
}

TEST(WebPage, EscapesNewsTexts) {
    smallTree t;
    t.html = "@@SLIDES@@@@ROWS@@";
    t.news = R"({"slides":[{"image":"news2.jpg","date":"<1>","title":"Tom & 'Jerry'","text":"\"<b>\""}],
                 "rows":[{"date":"a&b","title":"<script>alert('x')</script>"}]})";
    auto page = assemblePage(t.tree());
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_NE(page->find("<span class=\"tag\">&lt;1&gt;</span><h3>Tom &amp; &#39;Jerry&#39;</h3>"
                         "<p>&#34;&lt;b&gt;&#34;</p>"),
              std::string::npos)
        << *page;
    EXPECT_NE(
        page->find("<div class=\"row\"><span>a&amp;b</span>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</div>"),
        std::string::npos)
        << *page;
    EXPECT_EQ(page->find("<script>"), std::string::npos);
}

TEST(WebPage, EscapeHTMLCoversTheFiveCharacters) {
    EXPECT_EQ(escapeHTML("a&b'c<d>e\"f"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
    EXPECT_EQ(escapeHTML("ñandú — «ok»"), "ñandú — «ok»");
    EXPECT_EQ(escapeHTML(""), "");
}

TEST(WebPage, ReplacementTextsAreNotScannedAgain) {
    smallTree t;
    t.html = "<h>@@SLIDES@@</h><s>@@SCRIPT@@</s>";
    t.script = "var x = '@@ROWS@@';";
    t.news = R"({"slides":[{"image":"news1.jpg","date":"@@DOTS@@","title":"@@SCRIPT@@ y @@HERO@@","text":"@@"}],
                 "rows":[{"date":"1","title":"fila"}]})";
    auto page = assemblePage(t.tree());
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_NE(page->find("<span class=\"tag\">@@DOTS@@</span><h3>@@SCRIPT@@ y @@HERO@@</h3><p>@@</p>"),
              std::string::npos)
        << *page;
    EXPECT_NE(page->find("<s>var x = '@@ROWS@@';</s>"), std::string::npos) << *page;
    EXPECT_EQ(countOf(*page, "fila"), 0u);  // the template has no rows placeholder
    EXPECT_EQ(countOf(*page, "data:image/"), 1u);
}

TEST(WebPage, ReplacesEveryPlaceholderOfTheTemplate) {
    smallTree t;
    t.html = "@@@HERO@@ @@LOGO@@ @@HERO@@ @@NOPE@@ @@";
    auto page = assemblePage(t.tree());
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(*page, "@data:image/jpeg;base64,YWJj data:image/png;base64,cG5n data:image/jpeg;base64,YWJj @@NOPE@@ @@");
}

// The page may take at most 2097152 bytes as UTF-16: the limit is on UTF-16
// units, whatever the UTF-8 length.
TEST(WebPage, SizeLimitAtTheBoundary) {
    smallTree t;
    t.html = "@@SCRIPT@@";
    t.script = "";
    auto empty = assemblePage(t.tree());
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->empty());
    const std::size_t units = maxPageUtf16Bytes / 2;

    struct sizeCase {
        const char* name;
        std::string script;
        bool fits;
    };
    std::string twoByte;  // "é": two UTF-8 bytes, one UTF-16 unit
    for (std::size_t i = 0; i < units; ++i) twoByte += "\xC3\xA9";
    std::string fourByte;  // U+1F600: four UTF-8 bytes, two UTF-16 units
    for (std::size_t i = 0; i < units / 2; ++i) fourByte += "\xF0\x9F\x98\x80";
    const std::vector<sizeCase> cases = {
        {"ASCII at the limit", std::string(units, 'x'), true},
        {"ASCII one unit over", std::string(units + 1, 'x'), false},
        {"two-byte characters at the limit", twoByte, true},
        {"two-byte characters one unit over", twoByte + "x", false},
        {"surrogate pairs at the limit", fourByte, true},
        {"surrogate pairs one unit over", fourByte + "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.script = c.script;
        auto page = assemblePage(t.tree());
        if (c.fits) {
            ASSERT_TRUE(page) << page.error().text();
            EXPECT_EQ(page->size(), c.script.size());
        } else {
            ASSERT_FALSE(page);
            EXPECT_TRUE(page.error().is(errPageTooLarge));
            EXPECT_EQ(page.error().text(), "la pagina excede el limite de NavigateToString");
        }
    }
}

TEST(WebPage, EmbeddedPageAssembles) {
    const auto& page = pageText();
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->find("@@"), std::string::npos);
    EXPECT_NE(page->find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
                         "style-src 'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; form-action "
                         "'none'\">"),
              std::string::npos);
    // The art as data addresses: JPEG and PNG signatures in base64.
    EXPECT_EQ(countOf(*page, "data:image/jpeg;base64,/9j/"), 4u);  // the hero and three slides
    EXPECT_EQ(countOf(*page, "data:image/png;base64,iVBORw0KGgo"), 1u);
    EXPECT_EQ(countOf(*page, "<div class=\"sl on\">"), 1u);
    EXPECT_EQ(countOf(*page, "<div class=\"sl"), 3u);
    EXPECT_EQ(countOf(*page, "<div class=\"row\">"), 3u);
    EXPECT_EQ(countOf(*page, "<i class=\"on\"></i>"), 1u);
    EXPECT_EQ(countOf(*page, "<i class=\"\"></i>"), 2u);
    // The script is in place, and nothing in the page points outside it.
    EXPECT_NE(page->find("postMessage"), std::string::npos);
    EXPECT_EQ(page->find("http:"), std::string::npos);
    EXPECT_EQ(page->find("https:"), std::string::npos);
    EXPECT_EQ(page->find("src=\"ui/"), std::string::npos);
    std::printf("[ page ] %zu bytes of UTF-8\n", page->size());
}

TEST(WebPage, EmbeddedPageIsAssembledOncePerProcess) {
    const base::Result<std::string>* first = &pageText();
    std::vector<const base::Result<std::string>*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &pageText(); });
    }
    for (auto& th : threads) th.join();
    for (const auto* p : seen) EXPECT_EQ(p, first);
    ASSERT_TRUE(*first);
    EXPECT_EQ(**first, *assemblePage(embeddedUI()));
}

TEST(WebPage, EmbeddedTreeHoldsThePageFiles) {
    const fileTree& tree = embeddedUI();
    for (const char* name : {"ui/index.html", "ui/app.js", "ui/news.json", "ui/hero.jpg", "ui/logo.png", "ui/news1.jpg",
                             "ui/news2.jpg", "ui/news3.jpg"}) {
        SCOPED_TRACE(name);
        auto it = tree.find(name);
        ASSERT_NE(it, tree.end());
        EXPECT_FALSE(it->second.empty());
    }
    EXPECT_EQ(tree.size(), 8u);
    EXPECT_TRUE(tree.at("ui/hero.jpg").starts_with("\xFF\xD8\xFF"));
    EXPECT_TRUE(tree.at("ui/logo.png").starts_with("\x89PNG\r\n\x1A\n"));
}

}  // namespace
}  // namespace launcher
