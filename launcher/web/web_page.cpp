#include "launcher/web/web_page.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"
#include "orvelplan/catalog/json.h"

namespace launcher {

const base::Error errPageFileMissing = base::Error::make("falta un archivo de la pagina");
const base::Error errNewsNoBanners = base::Error::make("novedades sin banners");
const base::Error errNewsUnknownArt = base::Error::make("arte de novedades desconocido");
const base::Error errPageTooLarge = base::Error::make("la pagina excede el limite de NavigateToString");

namespace {

struct newsSlide {
    std::string image;
    std::string date;
    std::string title;
    std::string text;

    template <class V>
    void jsonFields(V& v) {
        v("image", image);
        v("date", date);
        v("title", title);
        v("text", text);
    }
};

struct newsRow {
    std::string date;
    std::string title;

    template <class V>
    void jsonFields(V& v) {
        v("date", date);
        v("title", title);
    }
};

struct newsFile {
    std::vector<newsSlide> slides;
    std::vector<newsRow> rows;

    template <class V>
    void jsonFields(V& v) {
        v("slides", slides);
        v("rows", rows);
    }
};

constexpr std::array<std::string_view, 3> slideArt{"news1.jpg", "news2.jpg", "news3.jpg"};

base::Result<std::string_view> file(const fileTree& tree, std::string_view name) {
    auto it = tree.find(name);
    if (it == tree.end()) return base::fail(base::errorf("%w: %s", errPageFileMissing, name));
    return it->second;
}

base::Result<std::string> dataAddress(const fileTree& tree, std::string_view name, std::string_view kind) {
    auto bytes = file(tree, name);
    if (!bytes) return base::fail(bytes.error());
    std::string out = "data:image/";
    out += kind;
    out += ";base64,";
    out += base::base64Encode(*bytes);
    return out;
}

// UTF-16 units of the text as the web host converts it: a code point above
// U+FFFF takes two, anything else (an invalid byte included) one.
std::size_t utf16Units(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        char32_t cp = base::decodeUtf8(s, i, len);
        units += cp > 0xFFFF ? 2 : 1;
        i += len;
    }
    return units;
}

// Every placeholder of tmpl replaced in one left-to-right pass; the
// replacement texts are copied, never scanned.
std::string replaceOnce(std::string_view tmpl, const std::vector<std::pair<std::string_view, std::string>>& subs) {
    std::string out;
    std::size_t size = tmpl.size();
    for (const auto& [key, value] : subs) size += value.size();
    out.reserve(size);
    std::size_t i = 0;
    while (i < tmpl.size()) {
        std::size_t at = tmpl.find("@@", i);
        if (at == std::string_view::npos) break;
        const std::pair<std::string_view, std::string>* hit = nullptr;
        for (const auto& s : subs) {
            if (tmpl.substr(at).starts_with(s.first)) {
                hit = &s;
                break;
            }
        }
        if (!hit) {
            out.append(tmpl.substr(i, at + 1 - i));
            i = at + 1;
            continue;
        }
        out.append(tmpl.substr(i, at - i));
        out.append(hit->second);
        i = at + hit->first.size();
    }
    out.append(tmpl.substr(i));
    return out;
}

}  // namespace

std::string escapeHTML(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            default: out += c;
        }
    }
    return out;
}

base::Result<std::string> assemblePage(const fileTree& tree) {
    auto newsBytes = file(tree, "ui/news.json");
    if (!newsBytes) return base::fail(newsBytes.error());
    newsFile news;
    if (auto err = orvelplan::decode(*newsBytes, news)) return base::fail(base::errorf("ui/news.json: %w", err));
    if (news.slides.empty()) return base::fail(errNewsNoBanners);

    std::string slides;
    std::string dots;
    for (std::size_t i = 0; i < news.slides.size(); ++i) {
        const newsSlide& s = news.slides[i];
        bool known = false;
        for (auto art : slideArt) known = known || s.image == art;
        if (!known) return base::fail(errNewsUnknownArt);
        auto image = dataAddress(tree, "ui/" + s.image, "jpeg");
        if (!image) return base::fail(image.error());
        slides += base::format(
            "<div class=\"sl%s\"><img src=\"%s\" alt=\"\"><div class=\"cap\"><span class=\"tag\">%s</span><h3>%s</h3>"
            "<p>%s</p></div></div>",
            i == 0 ? " on" : "", *image, escapeHTML(s.date), escapeHTML(s.title), escapeHTML(s.text));
        dots += base::format("<i class=\"%s\"></i>", i == 0 ? "on" : "");
    }
    std::string rows;
    for (const newsRow& r : news.rows) {
        rows += base::format("<div class=\"row\"><span>%s</span>%s</div>", escapeHTML(r.date), escapeHTML(r.title));
    }

    auto hero = dataAddress(tree, "ui/hero.jpg", "jpeg");
    if (!hero) return base::fail(hero.error());
    auto logo = dataAddress(tree, "ui/logo.png", "png");
    if (!logo) return base::fail(logo.error());
    auto tmpl = file(tree, "ui/index.html");
    if (!tmpl) return base::fail(tmpl.error());
    auto script = file(tree, "ui/app.js");
    if (!script) return base::fail(script.error());

    std::string page = replaceOnce(*tmpl, {
                                              {"@@HERO@@", std::move(*hero)},
                                              {"@@LOGO@@", std::move(*logo)},
                                              {"@@SLIDES@@", std::move(slides)},
                                              {"@@DOTS@@", std::move(dots)},
                                              {"@@ROWS@@", std::move(rows)},
                                              {"@@SCRIPT@@", std::string(*script)},
                                          });
    if (utf16Units(page) * 2 > maxPageUtf16Bytes) return base::fail(errPageTooLarge);
    return page;
}

const base::Result<std::string>& pageText() {
    // A function-local static is initialised once, thread-safely; a failure is kept like a page.
    static const base::Result<std::string> page = assemblePage(embeddedUI());
    return page;
}

}  // namespace launcher
