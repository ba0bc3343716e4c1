// The two Win32 helpers every mode uses before a window exists.
#pragma once

#include <windows.h>

#include <string_view>

namespace launcher {

// Modal error box without owner, caption "Vuro Orvel", one OK button.
// Returns what MessageBoxW returned.
int message(std::string_view text);

// First showing of the main window, visible even when started hidden.
void showMainWindow(HWND hwnd);

}  // namespace launcher
