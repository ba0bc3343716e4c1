// Following the game client after its launch, and the check that refuses to
// change the installed files while the game runs. Both work over a
// processTable, so the decisions are the same with the real process list and
// with a scripted one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "launcher/game/process_table.h"

namespace launcher {

inline constexpr std::chrono::seconds kGameQuietPeriod{10};
inline constexpr std::chrono::milliseconds kGamePollInterval{200};

// Lower-case names of the game's processes that block an update.
const std::vector<std::string>& blockingProcessNames();

// Follows the launched client and every VuroGame.exe of gamePath in session
// created after it, until the launched one has ended and none has run for
// kGameQuietPeriod (read from ctx's clock). Success when the newest client
// ended with code 0; errGameExitCode otherwise. launched is closed on return.
[[nodiscard]] base::Error waitGameContext(const base::Context& ctx, processTable& table, processHandlePtr launched,
                                          const base::Path& gamePath, std::uint32_t session);

// Fails with errCloseGameBeforeUpdate while a blocking process runs from
// inside root (an absolute path).
[[nodiscard]] base::Error checkClosed(processTable& table, const base::Path& root);

}  // namespace launcher
