// What the launcher window needs from its web host: the WebView2 control
// that fills the window and shows the page. The window creates it once the
// window exists, keeps it laid out over the client area, and closes it before
// the window goes away; the window logic posts states through it. Portable,
// so the window layer runs against a stand-in where there is no runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "launcher/window/launcher_ui.h"

namespace launcher {

// What the web host reports to the window logic. Called on the window
// thread, from the runtime's completions and events.
struct webEvents {
    // A page command that passed validation.
    std::function<void(const webCommand& cmd)> command;
    // A runtime failure after create returned: the window ends with it.
    std::function<void(base::Error err)> failed;
    // The window is closing: late completions are ignored.
    std::function<bool()> closing;
};

class webHost {
public:
    virtual ~webHost() = default;

    // Starts the asynchronous creation over window (an HWND) with the
    // runtime's browser library and the user-data folder. Failures that come
    // later, and the page's commands, go to events.
    [[nodiscard]] virtual base::Error create(void* window, const base::Path& runtimeLibrary,
                                             const base::Path& userDataFolder, webEvents events) = 0;
    // The web view exists (its controller has been created and not closed).
    virtual bool exists() const = 0;
    // The window moved: the controller repositions its popups.
    virtual void parentMoved() = 0;
    // Lays the web view out over the window's client area; nothing before the
    // controller exists.
    virtual void layout() = 0;
    // Moves the keyboard focus into the page.
    virtual void focus() = 0;
    // Posts a JSON text to the page; returns the HRESULT (negative fails).
    virtual std::int32_t postJSON(std::string_view json) = 0;
    // The runtime handles the page's drag region itself.
    virtual bool nativeDrag() const = 0;
    // Closes the controller and releases the web view. Safe to call again.
    virtual void close() = 0;
};

// Makes sure the WebView2 runtime is installed and gives the full path of its
// browser library, or the installer's error (a cancellation by the player
// included).
using ensureEvergreenFn = std::function<base::Result<base::Path>()>;

}  // namespace launcher
