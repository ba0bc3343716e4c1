// Windows only, under Wine with a display (Xvfb): the error box and the
// first showing of the main window, with real windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/wide_windows.h"
#include "launcher/window/message_windows.h"

namespace launcher {
namespace {

struct SeenBox {
    std::wstring caption, text;
    bool found = false;
    bool hasIcon = false;
};

// Waits for the box, reads it like a player would, then presses OK.
void dismissBox(SeenBox& seen) {
    for (int i = 0; i < 500 && !seen.found; ++i) {
        HWND box = FindWindowW(L"#32770", L"Vuro Orvel");
        if (!box) {
            Sleep(10);
            continue;
        }
        wchar_t buf[512];
        GetWindowTextW(box, buf, 512);
        seen.caption = buf;
        GetDlgItemTextW(box, 0xFFFF, buf, 512);  // the message text control
        seen.text = buf;
        EnumChildWindows(
            box,
            [](HWND child, LPARAM found) -> BOOL {
                // the error icon is a static control in icon mode that holds an icon
                bool icon = (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
                            SendMessageW(child, STM_GETICON, 0, 0) != 0;
                if (icon) *reinterpret_cast<bool*>(found) = true;
                return !icon;
            },
            reinterpret_cast<LPARAM>(&seen.hasIcon));
        seen.found = true;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
}

TEST(MessageWindows, ErrorBoxShowsTextAndReturnsOnOK) {
    SeenBox seen;
    std::thread player(dismissBox, std::ref(seen));
    int result = message("No se pudo iniciar el lanzador.\r\nactualiza el lanzador para entrar");
    player.join();
    ASSERT_TRUE(seen.found) << "no message box appeared";
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(seen.caption, L"Vuro Orvel");
    EXPECT_EQ(seen.text, L"No se pudo iniciar el lanzador.\r\nactualiza el lanzador para entrar");
    EXPECT_TRUE(seen.hasIcon);
}

TEST(MessageWindows, ErrorBoxKeepsAccents) {
    SeenBox seen;
    std::thread player(dismissBox, std::ref(seen));
    message("No se pudo completar la recuperación pendiente.");
    player.join();
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.text, L"No se pudo completar la recuperaci\u00f3n pendiente.");
}

HWND makeHiddenWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VuroShowTest";
    RegisterClassExW(&wc);  // a second registration in the same process fails harmlessly
    return CreateWindowExW(WS_EX_APPWINDOW, L"VuroShowTest", L"Vuro Orvel",
                           WS_POPUP | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, 0, 200, 100, nullptr, nullptr,
                           wc.hInstance, nullptr);
}

TEST(MessageWindows, ShowMainWindowMakesItVisible) {
    HWND hwnd = makeHiddenWindow();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    showMainWindow(hwnd);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    DestroyWindow(hwnd);
}

TEST(MessageWindows, ShowMainWindowWhenStartedHidden) {
    // Start this program again with the hidden show value, as a shortcut set
    // to "hidden" or a parent process would.
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --show-hidden-child";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u) << "1: start-up info not hidden, 2: window stayed hidden, 3: no window";
}

int hiddenChild() {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    if (!(si.dwFlags & STARTF_USESHOWWINDOW) || si.wShowWindow != SW_HIDE) return 1;
    HWND hwnd = makeHiddenWindow();
    if (!hwnd) return 3;
    showMainWindow(hwnd);
    bool visible = IsWindowVisible(hwnd);
    DestroyWindow(hwnd);
    return visible ? 0 : 2;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--show-hidden-child") return launcher::hiddenChild();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
