// Keeps file-system paths out of log lines: the installation folder reads
// "<paquete>" and the player's profile "<perfil>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace launcher {

// The bounded, path-redacted, quoted log form of an error ("" for success).
std::string logDetail(const base::Error& err, std::string_view packageRoot);

// Replaces every occurrence of path in text, comparing without regard to
// ASCII letter case or to the kind of slash.
std::string replacePathFold(std::string_view text, std::string_view path, std::string_view replacement);

// Lexical clean in the Windows manner (either slash, volume names kept,
// "." and ".." resolved); exposed for tests.
std::string cleanWindowsPath(std::string_view path);

}  // namespace launcher
