// What a background worker reports to the window: one record per event,
// posted through the worker's post action and drained on the window thread.
// Every field is optional; an event usually sets only a few.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "launcher/entry/config.h"

namespace launcher {

struct uiEvent {
    std::string event;  // a Controller event name
    base::Error err;    // a failure to classify
    bool progress = false;
    std::int64_t done = 0;   // bytes done in the phase
    std::int64_t total = 0;  // bytes expected in the phase
    std::int64_t files = 0;
    std::int64_t fileTotal = 0;
    bool finished = false;                        // the worker's last event
    bool restart = false;                         // an updated launcher was started; this one must close
    bool gameExited = false;                      // the game ran and ended
    std::shared_ptr<const config> configuration;  // the active release's settings
    std::string accountText;
    bool cleanupFailed = false;
    std::optional<bool> saved;
    std::string phase;  // progress phase name
    std::string activeDir;
    std::string health;  // "online" or "offline"
    std::optional<std::int64_t> sequence;
    std::uint32_t workerID = 0;
    std::uint32_t healthID = 0;
    bool verifiedFiles = false;
};

// Hands one event to the window.
using postFn = std::function<void(uiEvent)>;

}  // namespace launcher
