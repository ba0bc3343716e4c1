// The launcher's log files: launcher.log under the player's local
// application-data folder (window path), or beside the executable (legacy
// path). Opening one points the shared logger at it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace launcher {

inline constexpr std::uint64_t kLogRotateBytes = 1024 * 1024;

enum class LogOpen {
    opened,
    folderUnavailable,  // LOCALAPPDATA empty or the folder cannot be made
    fileUnavailable,
};

// Makes LOCALAPPDATA\Vuro, rotates launcher.log when it has reached 1 MiB,
// opens it for appending and switches the shared logger to it (UTC seconds).
LogOpen openLauncherLog(std::string_view localAppData);

// launcher.log -> .1 -> .2 when the file has at least kLogRotateBytes.
// Rename failures are ignored: a log that cannot rotate still opens.
void rotateLauncherLog(const base::Path& file);

// Opens launcher.log in folder without rotation and switches the shared
// logger to it with microsecond stamps.
[[nodiscard]] base::Error openLegacyLog(const base::Path& folder);

// Points the shared logger back at standard error and closes the file.
void closeLog();

}  // namespace launcher
