// Reads one message the page posted into a webCommand, strictly: anything the
// page protocol does not allow makes the whole message invalid.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "launcher/window/launcher_ui.h"

namespace launcher {

// Limits of a page message, in bytes and in UTF-16 units.
inline constexpr std::size_t kWebCommandMaxBytes = 4096;
inline constexpr std::size_t kWebUsernameMaxUnits = 64;
inline constexpr std::size_t kWebPasswordMaxUnits = 256;

// The command of bytes, which must be 1 to 4096 bytes of UTF-8 holding one
// JSON object (JSON white space may surround it, nothing else may follow).
// Members: "type", "username", "password", "origin" (strings) and "remember"
// (boolean), each at most once; which ones a command carries depends on its
// type ("login": username, password, remember; "forget": origin "tarjeta" or
// "engranaje"; the other commands nothing). nullopt when invalid. The
// password's temporary copies are wiped; the caller wipes bytes and the
// returned Password.
[[nodiscard]] std::optional<webCommand> parseWebCommand(std::string_view bytes);

// A page message as the web runtime hands it over, UTF-16 JSON (unpaired
// surrogates read as U+FFFD), through the checks of parseWebCommand; a valid
// command goes to handle. Every copy of the text on the way lives in a wiped
// buffer that never grows, and the command's password is zeroed when handle
// returns (handle copies what it keeps), so no freed memory is left holding a
// password. The caller zeroes its own json.
void receiveWebMessage(std::u16string_view json, const std::function<void(const webCommand& cmd)>& handle);

}  // namespace launcher
