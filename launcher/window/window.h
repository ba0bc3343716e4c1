// What the player reads: the launcher's state, the line under it, its tone and
// whether a retry is offered. A pure state machine fed with event names by the
// window thread; it knows nothing of windows or threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

// One of the nine state names below.
using State = std::string;

namespace states {
inline constexpr std::string_view checking = "checking";        // looking for updates; initial state
inline constexpr std::string_view updating = "updating";        // start-up update or file verification, with progress
inline constexpr std::string_view credentials = "credentials";  // waiting for user name and password
inline constexpr std::string_view ready = "ready";              // a remembered account may play
inline constexpr std::string_view enrolling = "enrolling";      // signing in with typed credentials
inline constexpr std::string_view starting = "starting";        // signed in; preparing the game
inline constexpr std::string_view launching = "launching";      // grant obtained; starting the game process
inline constexpr std::string_view running = "running";          // the game is running
inline constexpr std::string_view failed = "failed";            // stopped; Retryable says whether to offer a retry
}  // namespace states

// Travels to the page as a number.
using Tone = std::uint8_t;
inline constexpr Tone tonePlain = 0;
inline constexpr Tone toneError = 1;
inline constexpr Tone toneSuccess = 2;

// The message of the initial state.
inline constexpr std::string_view searchingMessage = "Buscando actualizaciones…";
// Messages the window writes itself: after a successful file verification,
// and when forgetting a remembered account fails.
inline constexpr std::string_view filesVerifiedMessage = "Archivos verificados.";
inline constexpr std::string_view forgetFailedMessage =
    "No se pudieron borrar los datos guardados. Vuelve a intentarlo.";

struct Controller {
    // A default Controller is the initial value: looking for updates.
    ::launcher::State State{states::checking};
    std::string Message{searchingMessage};
    ::launcher::Tone Tone = tonePlain;
    bool Retryable = false;

    // Applies the first rule whose state and event match; false (record
    // untouched) when none does.
    [[nodiscard]] bool Event(std::string_view event);
    // Enters "failed" with the message and retry flag of the kind; unknown
    // kinds get the generic message without retry.
    void Failure(std::string_view kind);
    // The player may type or press the main button.
    [[nodiscard]] bool Editable() const;
    // Editable while no worker is busy.
    [[nodiscard]] bool CanSubmit(bool busy) const;

    friend bool operator==(const Controller&, const Controller&) = default;
};

// "Cuenta: " and the user name, or "Cuenta guardada" when the name is empty.
[[nodiscard]] std::string SavedAccountText(std::string_view userName);

// The player's message for missing Windows prerequisites, chosen by the two
// flags of the prerequisite error.
[[nodiscard]] std::string PrerequisiteText(bool runtimeMissing, bool directxMissing);

}  // namespace launcher
