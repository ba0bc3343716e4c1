// Settings fixed when the launcher is built (see the CMake cache variables
// VURO_*); never read from a file at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace launcher {

struct BuildSettings {
    std::string_view updatePublicKeyHex;  // 64 hex digits, or empty: a build that does not update
    std::string_view updateReleaseURL;    // the signed catalog, or empty
    std::string_view updateOrigins;       // comma-separated HTTPS base URLs
    std::string_view buildText;           // decimal build number
    std::string_view gameSHA256;          // client digest for a build that does not update
    std::string_view modsSHA256;          // mod library digest for a build that does not update
    std::string_view siteURL;             // the game's web site ("site"), or empty: none
};

const BuildSettings& buildSettings();

inline bool updatingBuild() { return !buildSettings().updatePublicKeyHex.empty(); }

// A decimal integer from 2 to 2147483647 (an optional sign and leading zeros
// are read as decimal numbers are); nullopt otherwise.
std::optional<std::int64_t> parseBuildText(std::string_view text);

// The parsed build text; an invalid one stops the process (status 2) after
// writing "version de build invalida" to standard error.
std::int64_t requireBuildNumber(std::string_view text);

// The build number of this executable. An invalid build text stops the
// process at once with "version de build invalida".
std::int64_t buildNumber();

// Parsed once at process start.
std::int64_t launcherBuild();

// "sitio sin direccion en esta compilacion"
extern const base::Error errSiteUnset;

// Whether the web site address may be handed to the shell: an "https://"
// address with a host name (no IPv6 literal) and no user information, in the
// update engine's strict URL grammar (no white space, control or non-ASCII
// bytes, valid percent escapes, port 1 to 65535). The configuration refuses
// any other value (cmake/SiteURL.cmake holds the same rule); this guards the
// compiled-in value all the same. errSiteUnset for an empty address.
[[nodiscard]] base::Error checkSiteURL(std::string_view address);

}  // namespace launcher
