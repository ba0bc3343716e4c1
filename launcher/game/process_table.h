// The process list as the game's follower sees it. The follower and the
// closed-game check are written over processTable so they can be driven by a
// scripted table; the Win32 table (process_table_windows.cpp) is the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"

namespace launcher {

using processId = std::uint32_t;
// Windows file time: 100-nanosecond units since 1601, compared unsigned.
using fileTime = std::uint64_t;

// Results of a zero-time wait, as Windows gives them.
inline constexpr std::uint32_t kWaitEnded = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;

// An open process (query-limited-information and synchronize rights).
// Destroying it closes the handle.
class processHandle {
public:
    virtual ~processHandle() = default;
    virtual processId pid() const = 0;
    // Zero-time wait: kWaitEnded, kWaitTimeout or whatever else Windows said.
    [[nodiscard]] virtual base::Result<std::uint32_t> poll() = 0;
    [[nodiscard]] virtual base::Result<std::uint32_t> exitCode() = 0;
};
using processHandlePtr = std::unique_ptr<processHandle>;

struct observed {
    processHandlePtr handle;
    fileTime born = 0;
};

// Processes named like a blocking one, with the image path each had.
struct runningImage {
    processId pid = 0;
    std::string path;  // UTF-8
};

class processTable {
public:
    virtual ~processTable() = default;
    // Every running VuroGame.exe of session whose cleaned image path equals
    // the cleaned gamePath (letter case ignored); the caller owns the handles.
    [[nodiscard]] virtual base::Result<std::map<processId, observed>> scan(const base::Path& gamePath,
                                                                           std::uint32_t session) = 0;
    [[nodiscard]] virtual base::Result<fileTime> creation(processHandle& handle) = 0;
    // Image paths of running processes whose name is one of names (lower
    // case); processes that vanish while being asked are left out.
    [[nodiscard]] virtual base::Result<std::vector<runningImage>> images(const std::vector<std::string>& names) = 0;
    // The pause between two passes of the follower; ends early with ctx.
    virtual void pause(const base::Context& ctx, std::chrono::milliseconds d) { (void)ctx.waitFor(d); }
};

// Win32 only (process_table_windows.cpp).

// Starts gamePath elevated in root with commandLine as its arguments; the
// wide copy of commandLine is wiped on every way out.
[[nodiscard]] base::Result<processHandlePtr> launch(const base::Path& gamePath, const base::Path& root,
                                                    std::string_view commandLine);
// The error of a failed elevated start with the shell's error code; a
// declined permission prompt (1223) also wraps base::errElevationDeclined.
[[nodiscard]] base::Error launchFailure(std::uint32_t code);
[[nodiscard]] base::Result<std::uint32_t> session(processId pid);
[[nodiscard]] base::Result<fileTime> creation(processHandle& handle);
[[nodiscard]] base::Result<std::map<processId, observed>> scan(const base::Path& gamePath, std::uint32_t session);
// An open process handle (HANDLE) with its id, owned from now on.
processHandlePtr adoptProcessHandle(void* handle, processId pid);
// The table over the running system.
processTable& systemProcessTable();
// Fails while VuroGame.exe, sarovinta.exe, vexd.xoe or spoldrv.exe runs from
// inside root.
[[nodiscard]] base::Error checkClosed(const base::Path& root);

}  // namespace launcher
