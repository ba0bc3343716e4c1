// Where the maintenance commands' lines go. Vuro.exe is a GUI program, so
// Windows gives it no console: started from cmd or PowerShell without
// redirection, what --verify-files and --check-catalog-games print would go
// nowhere. Before such a command runs, every standard output stream that does
// not already lead somewhere (a file, a pipe, a device) is pointed at the
// console of the parent process, when the parent has one. Streams the caller
// redirected are left alone. The decision is portable over injected
// operations; console_attach_windows.cpp holds the Win32 ones.
#pragma once

#include <functional>
#include <vector>

namespace launcher {

// The two output streams, numbered as their C descriptors.
enum class stdStream { output = 1, error = 2 };

struct consoleOps {
    // The stream's standard handle already leads somewhere.
    std::function<bool(stdStream stream)> redirected;
    // AttachConsole(ATTACH_PARENT_PROCESS): false when the parent has no
    // console (started from Explorer, a shortcut, a service).
    std::function<bool()> attachParent;
    // Points the stream's standard handle and its C stream at the console
    // just attached; false when that fails.
    std::function<bool(stdStream stream)> reopen;
};

// What attachParentConsole did.
struct consoleAttach {
    bool attached = false;            // the parent's console was attached
    std::vector<stdStream> reopened;  // the streams now writing to it
};

// Attaches the parent's console for the streams that lead nowhere; does
// nothing when both are redirected or the parent has no console.
consoleAttach attachParentConsole(const consoleOps& ops);

// The Windows operations (console_attach_windows.cpp).
consoleOps systemConsoleOps();

}  // namespace launcher
