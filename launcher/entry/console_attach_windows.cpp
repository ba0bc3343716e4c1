// The Win32 operations of the console decision: the standard handles as the
// process received them, the parent's console, and CONOUT$.
#include <windows.h>

#include <cstdio>

#include "launcher/entry/console_attach.h"

namespace launcher {
namespace {

DWORD stdHandleID(stdStream s) {
    return s == stdStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}

// A handle a GUI program was started with leads somewhere when it is a file,
// a pipe or a character device (NUL, or a console handle its starter passed
// on). A GUI program started from a console without redirection has none.
bool handleRedirected(stdStream s) {
    HANDLE h = GetStdHandle(stdHandleID(s));
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    return GetFileType(h) != FILE_TYPE_UNKNOWN;
}

bool attachToParent() {
    return AttachConsole(ATTACH_PARENT_PROCESS) != 0;
}

// Both the Win32 handle and the C stream: the commands write through the C
// streams, and whatever they start inherits the Win32 handles.
bool reopenOnConsole(stdStream s) {
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) return false;
    if (!SetStdHandle(stdHandleID(s), console)) {
        CloseHandle(console);
        return false;
    }
    FILE* stream = s == stdStream::output ? stdout : stderr;
    if (!_wfreopen(L"CONOUT$", L"w", stream)) return false;
    setvbuf(stream, nullptr, _IONBF, 0);
    return true;
}

}  // namespace

consoleOps systemConsoleOps() {
    consoleOps ops;
    ops.redirected = handleRedirected;
    ops.attachParent = attachToParent;
    ops.reopen = reopenOnConsole;
    return ops;
}

}  // namespace launcher
