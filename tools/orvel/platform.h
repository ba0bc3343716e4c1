// The few things the tool does differently per operating system.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace orvel {

// Creates path with bytes, readable and writable by its owner only (mode 0600
// on POSIX); an existing file is never replaced (base::errExists).
[[nodiscard]] base::Error writeNewSecretFile(const base::Path& path, std::string_view bytes);

// Flushes a file written by someone else (a pack) to the disk.
[[nodiscard]] base::Error syncFile(const base::Path& path);
// Makes the names created or renamed in folder durable (POSIX; on Windows the
// moves themselves are written through).
[[nodiscard]] base::Error syncFolder(const base::Path& folder);

// Whether standard error is a terminal (progress then redraws one line).
[[nodiscard]] bool stderrIsTerminal();

}  // namespace orvel
