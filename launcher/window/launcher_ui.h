// State presentation: turns the Controller, the window's flags and its progress
// record into the webState the page renders, classifies worker errors into
// failure kinds, and gives start-up failures their player text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/window/window.h"

namespace launcher {

// Sent to the page as one JSON object; every key always present, in this
// order. A default webState is empty, false or zero except percent (-1).
struct webState {
    std::string state;
    Tone tone = tonePlain;
    std::string message;
    bool retryable = false;
    std::string view;  // "first", "saved", "progress", "error", "open" or "busy"
    std::string title;
    std::string button;
    bool submit = false;
    std::string account;
    bool saved = false;
    bool canForget = false;
    bool canVerify = false;
    bool hasFolder = false;
    bool nativeDrag = false;
    bool previewMenu = false;
    std::string phase;  // progress view only
    std::string phaseLabel;
    std::int64_t files = 0;
    std::int64_t fileTotal = 0;
    std::int64_t bytes = 0;       // byte-counted phases only
    std::int64_t totalBytes = 0;  // byte-counted phases only
    int percent = -1;             // 0..100, or -1: indeterminate
    std::int64_t sequence = 0;
    std::int64_t launcher = 0;
    std::string health;  // "", "online" or "offline"

    friend bool operator==(const webState&, const webState&) = default;
};

// One command from the page, as the web host validated it. A "login"
// carries the password: whoever holds a copy wipes it after use.
struct webCommand {
    std::string Type;
    std::string Username;
    std::string Password;
    bool Remember = false;
    std::string Origin;  // "forget": "tarjeta" or "engranaje"
};

// The window's progress record.
struct uiProgress {
    std::string phase;
    std::int64_t files = 0;
    std::int64_t fileTotal = 0;
    std::int64_t done = 0;   // bytes
    std::int64_t total = 0;  // bytes

    // Fills the progress view fields of out.
    void present(webState& out) const;
};

// The state part of a webState: view, title, button, submit, the progress
// fields and the launcher's build number. The window fills in the rest.
[[nodiscard]] webState presentState(std::string_view state, std::string_view message, Tone tone,
                                    bool retryable, bool busy, bool closing, const uiProgress& progress);

// The compact JSON object of the page protocol. Fails (errStateEncoding) on
// text that is not valid UTF-8, rather than send the page a broken message.
[[nodiscard]] base::Result<std::string> encodeWebState(const webState& s);
extern const base::Error errStateEncoding;

// The player text for a fatal start-up error.
[[nodiscard]] std::string publicError(const base::Error& err);

// The failure kind of a worker error, from its chain and the current state.
// Cancellations never get here: the window drops them first.
[[nodiscard]] std::string classifyError(const base::Error& err, std::string_view state);

// The message that replaces the table text of kind for this error, if any:
// the prerequisite text, the schema text, or the game file error's own text.
[[nodiscard]] std::optional<std::string> refineFailureMessage(std::string_view kind, const base::Error& err);

struct appliedError {
    std::string kind;
    // A remembered access was rejected: the window clears its account line
    // and sets its "saved" flag to the event's cleanupFailed.
    bool rememberedRejected = false;
};

// Classifies err and applies the kind to model. cleanupFailed is the event's
// flag that forgetting a rejected remembered access failed.
[[nodiscard]] appliedError applyWorkerError(Controller& model, const base::Error& err, bool cleanupFailed);

}  // namespace launcher
