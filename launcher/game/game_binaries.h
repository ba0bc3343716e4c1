// The check of the two game binaries that matter most for a fair game, the
// client VuroGame.exe and its mod library qxmods.dll, against the digests of
// the verified signed catalog (or, in a build that does not update, the
// digests compiled into the launcher).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "orvelplan/catalog/update.h"

namespace launcher {

inline constexpr std::string_view kGameClientName = "VuroGame.exe";
inline constexpr std::string_view kGameModsName = "qxmods.dll";

// The expected SHA-256 digests of the client (game) and the mod library
// (mods) as hex text; an empty mods digest skips the library.
struct gameBinaryHashes {
    std::string game;
    std::string mods;
    bool operator==(const gameBinaryHashes&) const = default;
};

// A missing or altered game file, named in its own text. The error wraps
// base::errGameFile so the window can show its text; a missing file (no
// digest) also wraps base::errMissingGameFiles.
struct gameFileError {
    std::string name;    // relative to the game folder
    std::string digest;  // actual SHA-256, 64 upper-case hex digits; empty: the file is missing

    [[nodiscard]] base::Error error() const;
};

// SHA-256 of folder/name as 64 upper-case hex digits when it equals expected
// (letter case ignored). A missing VuroGame.exe is base::errMissingGameFiles
// itself; any other missing file or a digest mismatch is a gameFileError;
// other read failures are returned as they are. The file is reached through
// the folder's rooted handle, so links and reparse points are refused.
[[nodiscard]] base::Result<std::string> verifyGameFile(const base::Path& folder, std::string_view name,
                                                       std::string_view expected);

// The client and mod library digests named by a verified catalog (paths
// compared without regard to letter case; a later entry wins). Both must be
// present, else base::errUpdateFailed.
[[nodiscard]] base::Result<gameBinaryHashes> catalogGameHashes(const orvelplan::Manifest& manifest);

// verifyGameFile for the client, then for the mod library when mods is not
// empty; each success is logged with its digest.
[[nodiscard]] base::Error verifyGameBinaries(const base::Path& folder, std::string_view game, std::string_view mods);

}  // namespace launcher
