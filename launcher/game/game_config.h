// What is settled about the game folder before the client starts: the game
// component Pryx must name the configured server in quorin/config.ini, the
// game's window-mode settings file UISetting.dat must exist, and the Windows
// prerequisites are probed and logged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "orvelplan/store/fs.h"

namespace launcher {

extern const base::Error errIniBadIP;  // "IPv4 invalida"
extern const base::Error errIniURLs;   // "config.ini requiere una sola URL1 y URL2 en [url]"

// ---- quorin/config.ini ----

// The content with the one url1 and the one url2 key of the [url] section
// pointed at ip. Every other byte, line ends included, stays as it was.
[[nodiscard]] base::Result<std::string> patchINI(std::string_view content, std::string_view ip);

// Brings the file at path in line with patchINI. The file as first found is
// kept once in path + ".orig" (never touched again); the new content goes
// through path + ".launcher-tmp", which must not exist, and replaces the file
// durably.
[[nodiscard]] base::Error ensureINI(const base::Path& path, std::string_view ip);

// ---- Windows prerequisites ----

// Missing prerequisites, one text each. The error it makes has the entries
// joined with CR LF as its text and wraps base::errMissingPrerequisites, plus
// base::errVC80RuntimeMissing and base::errDirectXMissing for its two flags,
// which is how the window reads them back.
struct prerequisiteError {
    std::vector<std::string> missing;
    bool vc80 = false;     // an entry starts with "Visual C++ 2005"
    bool directx = false;  // an entry starts with "DirectX June 2010"

    // The record for a list, with the flags read from the entries.
    static prerequisiteError fromMissing(std::vector<std::string> missing);
    [[nodiscard]] base::Error error() const;
};

// What the prerequisite probes look at, so the probing logic runs against a
// fake folder tree.
class systemFiles {
public:
    virtual ~systemFiles() = default;
    // The SystemRoot environment variable; empty when unset.
    virtual std::string systemRoot() const = 0;
    // Names of the folders directly inside folder whose names start with
    // prefix (ASCII letter case ignored), in any order; empty when the folder
    // cannot be listed.
    virtual std::vector<std::string> subfolders(const base::Path& folder, std::string_view prefix) const = 0;
    // True when path names an existing item that is not a folder.
    virtual bool fileExists(const base::Path& path) const = 0;
};

// Probes the VC80 runtime in WinSxS and the DirectX June 2010 d3dx9 files in
// SysWOW64 and logs what it finds. The probes are informational: the list is
// empty unless SystemRoot itself is unset.
std::vector<std::string> prerequisites(const systemFiles& sys);

// ---- UISetting.dat ----

// The game's default window-mode settings record, written as it is.
inline constexpr std::array<std::uint8_t, 57> kDefaultUISettings = {
    0x16, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01,  //
    0x01, 0x00, 0x01, 0x64, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Moves from to to inside root without replacing anything: a failure wrapping
// base::errExists when to exists.
using moveNoReplaceFunc =
    std::function<base::Error(const orvelplan::RootedDir& root, std::string_view from, std::string_view to)>;

// Creates UISetting.dat in root with the default record unless it exists (in
// any form: it is never overwritten). The record is written to a temporary
// ".uisetting-" file first and moved into place with move.
[[nodiscard]] base::Error writeUISettings(const base::Path& root, const moveNoReplaceFunc& move);
// writeUISettings with its failure only logged: the game starts anyway.
void seedUISettings(const base::Path& root, const moveNoReplaceFunc& move);

// ---- Host operations ----

// The running system's files and SystemRoot, and the probes over them
// (game_config_windows.cpp / game_config_posix.cpp).
const systemFiles& hostSystemFiles();
std::vector<std::string> prerequisites();
// The rooted move without replacement (RootedDir::moveNoReplace), for single
// names directly inside root only.
[[nodiscard]] base::Error moveNoReplace(const orvelplan::RootedDir& root, std::string_view from, std::string_view to);
[[nodiscard]] base::Error writeUISettings(const base::Path& root);
void seedUISettings(const base::Path& root);

}  // namespace launcher
