// The managed-path policy: which relative paths the update engine may ever
// create, replace or delete. Every path named by a catalog or a pack passes
// SafePath before the engine touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvelplan {

// The policy document compiled into the launcher: which top-level files and
// folders make up the game.
struct PathPolicy {
    std::int64_t schema = 0;
    std::vector<std::string> rootFiles;         // lower case
    std::vector<std::string> retiredRootFiles;  // exact spelling
    std::int64_t retiredThroughSequence = 0;
    std::vector<std::string> directories;   // lower case
    std::vector<std::string> unicodePaths;  // compared byte for byte
};

// Longest relative path, in bytes, that SafePath accepts.
inline constexpr std::size_t kMaxSafePathBytes = 220;

// True when the relative path ('/'-separated, UTF-8) names a file of the game
// that the engine may manage. Pure and thread-safe; never fails.
[[nodiscard]] bool SafePath(std::string_view path);

// The decoded embedded policy. Decoded once, at first use; a broken document
// stops the process with "invalid embedded path policy".
[[nodiscard]] const PathPolicy& pathPolicy();

// Root files that older releases shipped and the current policy refuses.
[[nodiscard]] const std::vector<std::string>& retiredRootFiles();
// The last catalog sequence that may still name a retired root file.
[[nodiscard]] std::int64_t retiredThroughSequence();
// True when a catalog of this sequence may still name path although SafePath
// refuses it: sequence <= retiredThroughSequence() and path is exactly one of
// retiredRootFiles().
[[nodiscard]] bool retiredRootFile(std::string_view path, std::int64_t sequence);

// The embedded document, byte for byte (path_policy.cpp).
[[nodiscard]] std::string_view embeddedPathPolicy();

// Ordinary JSON decoding of a policy document: nullopt when it is not JSON or
// a member has the wrong type. The schema is not checked here.
[[nodiscard]] std::optional<PathPolicy> decodePathPolicy(std::string_view text);
// decodePathPolicy plus the schema check; on failure writes "invalid embedded
// path policy" to standard error and ends the process with status 2.
[[nodiscard]] PathPolicy requirePathPolicy(std::string_view text);

}  // namespace orvelplan
