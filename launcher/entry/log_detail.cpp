#include "launcher/entry/log_detail.h"

#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace launcher {
namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

// Length of the volume name: "C:" or "\\server\share".
std::size_t volumeLength(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
    if (p.size() >= 5 && isSlash(p[0]) && isSlash(p[1]) && !isSlash(p[2]) && p[2] != '.') {
        std::size_t n = 3;
        while (n < p.size() && !isSlash(p[n])) ++n;
        if (n + 1 < p.size() && !isSlash(p[n + 1])) {
            ++n;
            while (n < p.size() && !isSlash(p[n])) ++n;
            return n;
        }
    }
    return 0;
}

char fold(char c) {
    if (c == '/') return '\\';
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

}  // namespace

std::string cleanWindowsPath(std::string_view path) {
    std::size_t vol = volumeLength(path);
    std::string volume(path.substr(0, vol));
    for (char& c : volume) {
        if (c == '/') c = '\\';
    }
    std::string_view rest = path.substr(vol);
    bool rooted = !rest.empty() && isSlash(rest[0]);
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && isSlash(rest[i])) ++i;
        std::size_t start = i;
        while (i < rest.size() && !isSlash(rest[i])) ++i;
        std::string_view part = rest.substr(start, i - start);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = volume;
    if (rooted) out += '\\';
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '\\';
        out += parts[k];
    }
    if (out.empty()) return std::string(".");
    return out;
}

std::string replacePathFold(std::string_view text, std::string_view path, std::string_view replacement) {
    std::string cleaned = cleanWindowsPath(path);
    while (!cleaned.empty() && isSlash(cleaned.back())) cleaned.pop_back();
    if (cleaned.size() < 3) return std::string(text);
    std::string needle, hay;
    for (char c : cleaned) needle += fold(c);
    for (char c : text) hay += fold(c);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = hay.find(needle, pos);
        if (at == std::string::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(replacement);
        pos = at + needle.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string logDetail(const base::Error& err, std::string_view packageRoot) {
    if (!err) return "";
    std::string text = replacePathFold(err.text(), packageRoot, "<paquete>");
    text = replacePathFold(text, base::getEnv("LOCALAPPDATA"), "<perfil>");
    text = replacePathFold(text, base::getEnv("USERPROFILE"), "<perfil>");
    std::string joined;
    for (std::string_view piece : base::fields(text)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    if (base::codePoints(joined) > 400) {
        joined = std::string(base::firstCodePoints(joined, 400)) + "...";
    }
    return "\"" + joined + "\"";
}

}  // namespace launcher
