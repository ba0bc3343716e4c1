#include <cstdio>
#include <cstdlib>

#include "launcher/build_settings.h"

namespace launcher {

std::optional<std::int64_t> parseBuildText(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > 2147483647) return std::nullopt;
    }
    if (negative) v = -v;
    if (v < 2) return std::nullopt;
    return v;
}

std::int64_t requireBuildNumber(std::string_view text) {
    auto n = parseBuildText(text);
    if (!n) {
        // Nothing can be trusted in a build whose number is wrong: no
        // message box, no log, just stop.
        std::fputs("version de build invalida\n", stderr);
        std::fflush(stderr);
        std::_Exit(2);
    }
    return *n;
}

std::int64_t buildNumber() { return requireBuildNumber(buildSettings().buildText); }

std::int64_t launcherBuild() {
    static const std::int64_t build = buildNumber();
    return build;
}

}  // namespace launcher
