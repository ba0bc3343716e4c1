// The few things the tool does differently per operating system.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace orvel {

// Creates path with bytes, readable and writable by its owner only (mode 0600
// on POSIX); an existing file is never replaced (base::errExists).
[[nodiscard]] base::Error writeNewSecretFile(const base::Path& path, std::string_view bytes);

// Whether standard error is a terminal (progress then redraws one line).
[[nodiscard]] bool stderrIsTerminal();

}  // namespace orvel
