// The embedded page: one self-contained HTML text assembled from the files
// under "ui/" built into the launcher (template, script, news, images), so the
// web view loads it as a string and needs no file, network or other origin.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace launcher {

// A read-only file tree: path ("ui/index.html") to contents.
using fileTree = std::map<std::string, std::string_view, std::less<>>;

// The files built into this program (generated from ui/ at build time).
const fileTree& embeddedUI();

extern const base::Error errPageFileMissing;  // a file the page needs is not in the tree
extern const base::Error errNewsNoBanners;    // "novedades sin banners"
extern const base::Error errNewsUnknownArt;   // "arte de novedades desconocido"
extern const base::Error errPageTooLarge;     // "la pagina excede el limite de NavigateToString"

// The largest page NavigateToString takes, in bytes of UTF-16.
inline constexpr std::size_t maxPageUtf16Bytes = 2097152;

// Assembles the page from tree: the news become carousel slides, dots and
// rows (texts HTML-escaped), the images data addresses, the script is put in
// place; each placeholder of the template is replaced in one pass, so a
// replacement text is never scanned again.
[[nodiscard]] base::Result<std::string> assemblePage(const fileTree& tree);

// The page of the embedded tree, assembled on the first call; every later
// call, from any thread, gets the same text or the same error.
[[nodiscard]] const base::Result<std::string>& pageText();

// HTML-escapes &, ', <, > and ".
std::string escapeHTML(std::string_view s);

}  // namespace launcher
