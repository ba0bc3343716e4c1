#include "orvelplan/net/url.h"

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"

namespace orvelplan {
namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=': return true;
        default: return false;
    }
}
bool isGenDelim(char c) {
    switch (c) {
        case ':':
        case '/':
        case '?':
        case '#':
        case '[':
        case ']':
        case '@': return true;
        default: return false;
    }
}
// pchar without the percent escape, which the whole text was checked for.
bool isPathChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '%';
}

base::Error bad(std::string_view why) {
    return base::errorf("%w: url invalida (%s)", base::errUpdateRejected, why);
}

bool allOf(std::string_view s, bool (*ok)(char)) {
    for (char c : s) {
        if (!ok(c)) return false;
    }
    return true;
}

bool pathOK(std::string_view s) {
    return allOf(s, [](char c) { return isPathChar(c) || c == '/'; });
}
bool queryOK(std::string_view s) {
    return allOf(s, [](char c) { return isPathChar(c) || c == '/' || c == '?'; });
}

base::Error parseAuthority(std::string_view auth, URL& u) {
    if (auto at = auth.find('@'); at != std::string_view::npos) {
        u.hasUserInfo = true;
        u.userInfo = std::string(auth.substr(0, at));
        if (!allOf(u.userInfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%'; })) {
            return bad("informacion de usuario");
        }
        auth.remove_prefix(at + 1);
    }
    std::string_view rest;
    if (!auth.empty() && auth.front() == '[') {
        auto close = auth.find(']');
        if (close == std::string_view::npos) return bad("literal IPv6 sin cerrar");
        std::string_view inner = auth.substr(1, close - 1);
        if (inner.find(':') == std::string_view::npos ||
            !allOf(inner, [](char c) { return isHex(c) || c == ':' || c == '.'; })) {
            return bad("literal IPv6");
        }
        u.host = std::string(auth.substr(0, close + 1));
        rest = auth.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return bad("texto tras el literal IPv6");
    } else {
        auto colon = auth.find(':');
        u.host = std::string(auth.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : auth.substr(colon);
        if (!allOf(u.host, [](char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_'; })) {
            return bad("nombre de host");
        }
    }
    if (rest.empty()) return {};
    // rest is ":" followed by the port. An empty port is refused: "host:" and
    // "host" would otherwise be two spellings of one place.
    std::string_view port = rest.substr(1);
    if (port.empty() || port.size() > 5 || !allOf(port, isDigit) || port.front() == '0') return bad("puerto");
    if (*base::parseInt64(port) > 65535) return bad("puerto");
    u.port = std::string(port);
    return {};
}

}  // namespace

std::string URL::hostPort() const {
    return port.empty() ? host : host + ":" + port;
}

std::string URL::str() const {
    std::string out = scheme + ":";
    if (!opaque.empty()) {
        out += opaque;
    } else if (hasAuthority) {
        out += "//";
        if (hasUserInfo) out += userInfo + "@";
        out += hostPort();
        out += path;
    } else {
        out += path;
    }
    if (hasQuery) out += "?" + query;
    if (hasFragment) out += "#" + fragment;
    return out;
}

base::Result<URL> parseURL(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return base::fail(bad("escape %"));
            continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && !isGenDelim(c)) return base::fail(bad("caracter no permitido"));
    }

    URL u;
    std::size_t colon = 0;
    while (colon < text.size() && (isAlpha(text[colon]) || (colon > 0 && (isDigit(text[colon]) || text[colon] == '+' ||
                                                                          text[colon] == '-' || text[colon] == '.')))) {
        ++colon;
    }
    if (colon == 0 || colon >= text.size() || text[colon] != ':') return base::fail(bad("sin esquema"));
    u.scheme = base::asciiLower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.hasFragment = true;
        u.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
        if (!queryOK(u.fragment)) return base::fail(bad("fragmento"));
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.hasQuery = true;
        u.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
        if (!queryOK(u.query)) return base::fail(bad("consulta"));
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        u.hasAuthority = true;
        auto slash = rest.find('/');
        if (auto err = parseAuthority(rest.substr(0, slash), u)) return base::fail(err);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        u.path = std::string(rest);
        if (!pathOK(u.path)) return base::fail(bad("ruta"));
    } else if (rest.starts_with("/")) {
        u.path = std::string(rest);
        if (!pathOK(u.path)) return base::fail(bad("ruta"));
    } else {
        u.opaque = std::string(rest);
        if (!pathOK(u.opaque)) return base::fail(bad("ruta"));
    }
    return u;
}

}  // namespace orvelplan
