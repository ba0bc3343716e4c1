#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "launcher/entry/build_settings.h"

namespace launcher {

std::optional<std::int64_t> parseBuildText(std::string_view text) {
    auto n = base::parseInt64(text);
    if (!n || *n < 2 || *n > 2147483647) return std::nullopt;
    return *n;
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
