// Windows only, under Wine with a display (Xvfb): the launcher's real window
// and message loop, with a stand-in web host and stand-in engine operations.
#include "launcher/window/host_windows.h"

#include <windows.h>
// After windows.h.
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "base/wide_windows.h"
#include "launcher/window/window_geometry.h"
#include "tests/launcher/log_capture.h"
#include "tests/launcher/window_host_fixture.h"
#include "tests/support/temp_dir.h"

namespace launcher {

// Readable failures.
[[maybe_unused]] static void PrintTo(const windowPlace& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ") " << p.width << " x " << p.height;
}

namespace {

using hosttest::command;
using hosttest::environmentValue;
using hosttest::onWindowThread;
using hosttest::windowRunner;

constexpr DWORD kStyle = WS_POPUP | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;

bool classRegistered() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    return GetClassInfoExW(GetModuleHandleW(nullptr), L"VuroWindow", &wc) != FALSE;
}

screenRect primaryWorkArea() {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
    return {info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
}

windowPlace placeOf(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// Waits, with a cap, until the window thread sees cond hold.
bool eventually(HWND hwnd, const std::function<bool()>& cond) {
    for (int i = 0; i < 2000; ++i) {
        bool ok = false;
        onWindowThread(hwnd, [&] { ok = cond(); });
        if (ok) return true;
        Sleep(10);
    }
    return false;
}

class HostWindow : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<logtest::MemorySink>();
        base::logger().setSink(sink_);
    }
    void TearDown() override { base::logger().setSink(nullptr); }

    int logCount(std::string_view message) {
        auto m = sink_->messages();
        return static_cast<int>(std::count(m.begin(), m.end(), std::string(message)));
    }

    std::shared_ptr<logtest::MemorySink> sink_;
};

TEST_F(HostWindow, OpensHiddenAndCentredThenShowsWhenPainted) {
    windowRunner r;
    r.run();
    ASSERT_TRUE(r.web->created.wait());
    HWND h = r.hwnd();

    wchar_t text[64] = {};
    GetClassNameW(h, text, 64);
    EXPECT_STREQ(text, L"VuroWindow");
    GetWindowTextW(h, text, 64);
    EXPECT_STREQ(text, L"Vuro Orvel");
    LONG style = GetWindowLongW(h, GWL_STYLE);
    EXPECT_EQ(static_cast<DWORD>(style) & kStyle, kStyle);
    EXPECT_EQ(style & (WS_MAXIMIZEBOX | WS_CAPTION), 0);
    EXPECT_NE(GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);

    // Hidden from creation until the page has painted.
    EXPECT_FALSE(r.web->visibleAtCreate);
    EXPECT_FALSE(IsWindowVisible(h));

    UINT dpi = windowDPI(h);
    windowPlace want = centeredPlace(primaryWorkArea(), dpi);
    EXPECT_EQ(placeOf(h), want) << "dpi " << dpi;
    // No frame: the client area is the whole window.
    RECT client{};
    GetClientRect(h, &client);
    EXPECT_EQ(client.right - client.left, want.width);
    EXPECT_EQ(client.bottom - client.top, want.height);

    ASSERT_TRUE(r.paint());
    EXPECT_TRUE(IsWindowVisible(h));
    EXPECT_EQ(r.web->focuses, 1);
    // The open timeout was stopped: no timer is left to kill.
    bool timerLeft = true;
    onWindowThread(h, [&] { timerLeft = KillTimer(h, kOpenTimer) != FALSE; });
    EXPECT_FALSE(timerLeft);
    EXPECT_EQ(logCount("webview2 ventana=lista arrastre_nativo=false"), 1);
    // The start-up worker's final event is drained (msgDrain) and clears busy.
    EXPECT_TRUE(eventually(h, [&] { return !r.window->isBusy(); }));

    SendMessageW(h, WM_CLOSE, 0, 0);
    ASSERT_TRUE(r.join());
    EXPECT_FALSE(r.result) << r.result.text();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(r.web->alive);
    EXPECT_FALSE(classRegistered());
    EXPECT_EQ(r.host.handle->get(), nullptr);
    EXPECT_EQ(r.window->hwnd, nullptr);
    EXPECT_TRUE(r.window->ctx.done());  // the window ended its scope
}

TEST_F(HostWindow, MaximizeAndResizeAreRefusedMinimizeWorks) {
    windowRunner r;
    r.run();
    ASSERT_TRUE(r.web->created.wait());
    HWND h = r.hwnd();
    ASSERT_TRUE(r.paint());
    windowPlace before = placeOf(h);

    const struct {
        const char* name;
        WPARAM command;
    } refused[] = {
        {"maximize from the menu", SC_MAXIMIZE},
        {"maximize by caption double-click", SC_MAXIMIZE | HTCAPTION},
        {"size from the menu", SC_SIZE},
        {"size by keyboard from the corner", SC_SIZE | WMSZ_BOTTOMRIGHT},
    };
    for (const auto& c : refused) {
        DWORD_PTR answer = 99;
        // Capped: a size command that got through would sit in the system's
        // sizing loop.
        LRESULT sent = SendMessageTimeoutW(h, WM_SYSCOMMAND, c.command, 0, SMTO_NORMAL, 20000, &answer);
        if (sent == 0) PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0);  // ends the sizing loop
        ASSERT_NE(sent, 0) << c.name << ": the system started sizing the window";
        EXPECT_EQ(answer, 0u) << c.name;
        EXPECT_FALSE(IsZoomed(h)) << c.name;
        EXPECT_EQ(placeOf(h), before) << c.name;
    }

    SendMessageW(h, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(IsIconic(h));
    SendMessageW(h, WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_FALSE(IsIconic(h));
    EXPECT_EQ(placeOf(h), before);

    SendMessageW(h, WM_CLOSE, 0, 0);
    ASSERT_TRUE(r.join());
}

TEST_F(HostWindow, CloseWhileAWorkerRunsWaitsForItsDoneMessage) {
    windowRunner r;
    r.gate->hold();
    r.run();
    ASSERT_TRUE(r.web->created.wait());
    HWND h = r.hwnd();
    ASSERT_TRUE(r.paint());
    ASSERT_TRUE(r.gate->entered.wait());  // the start-up worker is running

    // Each step runs whole on the window thread, so no drain (the health
    // poll's answer) can render in between.
    std::uint32_t generation = 0;
    bool busy = false, closing = false, stillThere = false;
    std::size_t rendered = 0, renderedAgain = 0;
    std::string last;
    onWindowThread(h, [&] {
        generation = r.window->workerID;
        busy = r.window->isBusy();
        std::size_t before = r.web->postedCount();
        SendMessageW(h, WM_CLOSE, 0, 0);
        closing = r.window->isClosing();
        stillThere = IsWindow(h) != FALSE;
        rendered = r.web->postedCount() - before;
        std::lock_guard lock(r.web->mu);
        last = r.web->posted.empty() ? "" : r.web->posted.back();
    });
    ASSERT_TRUE(busy);
    EXPECT_TRUE(closing);
    EXPECT_TRUE(stillThere);
    EXPECT_EQ(rendered, 1u);  // the page shows "Cerrando"
    EXPECT_NE(last.find("Cerrando"), std::string::npos) << last;

    // A second close request is ignored.
    onWindowThread(h, [&] {
        std::size_t before = r.web->postedCount();
        SendMessageW(h, WM_CLOSE, 0, 0);
        renderedAgain = r.web->postedCount() - before;
    });
    EXPECT_TRUE(IsWindow(h));
    EXPECT_EQ(renderedAgain, 0u);

    // The done message of another worker generation does not end the wait.
    SendMessageW(h, msgWorkerDone, generation - 1, 0);
    EXPECT_TRUE(IsWindow(h));
    EXPECT_FALSE(r.finished.isSet());

    r.gate->release();
    ASSERT_TRUE(r.join());
    EXPECT_FALSE(r.result) << r.result.text();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_GE(r.web->closes, 1);
}

TEST_F(HostWindow, PageThatNeverPaintsEndsTheWindowAtTheOpenTimeout) {
    windowRunner r;
    r.host.openTimeout = std::chrono::milliseconds(300);
    r.run();
    ASSERT_TRUE(r.web->created.wait());
    HWND h = r.hwnd();
    ASSERT_TRUE(r.join());
    EXPECT_TRUE(r.result.sameAs(errOpenTimeout)) << r.result.text();
    EXPECT_EQ(r.result.text(), "tiempo de apertura de WebView2 agotado");
    EXPECT_EQ(logCount("webview: tiempo de apertura de WebView2 agotado"), 1);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_GE(r.web->closes, 1);
    EXPECT_FALSE(classRegistered());
    EXPECT_EQ(r.web->focuses, 0);
}

TEST_F(HostWindow, EmptyLocalAppDataIsRefusedBeforeAnyWindow) {
    std::optional<std::wstring> saved = environmentValue(L"LOCALAPPDATA");
    ASSERT_TRUE(saved.has_value());
    const struct {
        const char* name;
        const wchar_t* value;
    } cases[] = {{"empty", L""}, {"unset", nullptr}};
    for (const auto& c : cases) {
        SetEnvironmentVariableW(L"LOCALAPPDATA", c.value);
        windowRunner r;
        r.run();
        bool ended = r.join();
        SetEnvironmentVariableW(L"LOCALAPPDATA", saved->c_str());
        ASSERT_TRUE(ended) << c.name;
        EXPECT_TRUE(r.result.sameAs(base::errCredentialUnreadable)) << c.name << ": " << r.result.text();
        EXPECT_EQ(r.evergreenCalls, 0) << c.name;
        EXPECT_EQ(r.web->creates, 0) << c.name;
        EXPECT_FALSE(classRegistered()) << c.name;
        EXPECT_EQ(FindWindowW(L"VuroWindow", nullptr), nullptr) << c.name;
        EXPECT_TRUE(r.window->ctx.done()) << c.name;
    }
}

TEST_F(HostWindow, RuntimeEnvironmentIsCleanedAndSet) {
    const wchar_t* removed[] = {L"WEBVIEW2_USER_DATA_FOLDER", L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                                L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", L"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER",
                                L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE"};
    for (const wchar_t* name : removed) SetEnvironmentVariableW(name, L"C:\\otro");
    SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--remote-debugging-port=9222");
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", L"FFFFFFFF");

    windowRunner r;
    r.run();
    ASSERT_TRUE(r.web->created.wait());
    SendMessageW(r.hwnd(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(r.join());

    std::lock_guard lock(r.web->mu);
    for (const wchar_t* name : removed) {
        EXPECT_FALSE(r.web->environment[name].has_value()) << base::narrow(name);
    }
    EXPECT_EQ(r.web->environment[L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"],
              std::optional<std::wstring>(L"--disable-background-networking"));
    EXPECT_EQ(r.web->environment[L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR"], std::optional<std::wstring>(L"FF05071C"));
    EXPECT_EQ(r.web->runtime, r.runtimePath);
    EXPECT_EQ(r.web->userData, base::Path(*environmentValue(L"LOCALAPPDATA")) / L"Vuro" / L"WebView2");
    EXPECT_EQ(r.evergreenCalls, 1);
}

TEST_F(HostWindow, RuntimeInstallerFailureEndsBeforeAnyWindow) {
    windowRunner r;
    r.evergreenError = base::errCanceled;  // the player closed the installer's dialog
    r.run();
    ASSERT_TRUE(r.join());
    EXPECT_TRUE(r.result.sameAs(base::errCanceled)) << r.result.text();
    EXPECT_EQ(r.web->creates, 0);
    EXPECT_FALSE(classRegistered());
    EXPECT_TRUE(r.window->ctx.done());
}

TEST_F(HostWindow, WebHostStartFailureUndoesEverySetUpStep) {
    windowRunner r;
    base::Error startErr = base::Error::make("cargar runtime: no existe");
    r.web->createError = startErr;
    bool quitLeft = true;
    HRESULT comAfter = E_FAIL;
    r.afterRun = [&] {
        // The caller's next modal loop (the error box) must not meet a quit
        // message left by the destroyed window.
        MSG msg;
        quitLeft = PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
        // S_OK, not S_FALSE: the window left its COM apartment.
        comAfter = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(comAfter)) CoUninitialize();
    };
    r.run();
    ASSERT_TRUE(r.join());
    EXPECT_TRUE(r.result.sameAs(startErr)) << r.result.text();
    HWND h = r.hwnd();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_GE(r.web->closes, 1);
    EXPECT_FALSE(classRegistered());
    EXPECT_FALSE(quitLeft);
    EXPECT_EQ(comAfter, S_OK);
    EXPECT_EQ(r.host.handle->get(), nullptr);
    EXPECT_TRUE(r.window->ctx.done());
}

TEST_F(HostWindow, ThreadInAnotherApartmentIsReported) {
    windowRunner r;
    r.beforeRun = [] { CoInitializeEx(nullptr, COINIT_MULTITHREADED); };
    r.afterRun = [] { CoUninitialize(); };
    r.run();
    ASSERT_TRUE(r.join());
    EXPECT_EQ(r.result.text(), "iniciar COM HRESULT=0x80010106");
    EXPECT_EQ(r.evergreenCalls, 0);
    EXPECT_EQ(r.web->creates, 0);
    EXPECT_TRUE(r.window->ctx.done());
}

TEST_F(HostWindow, DPIChangeKeepsTheSuggestedCornerAndSizesForTheNewDPI) {
    windowRunner r;
    r.run();
    ASSERT_TRUE(r.web->created.wait());
    HWND h = r.hwnd();
    const struct {
        WORD dpi;
        RECT suggested;
        windowPlace want;
    } cases[] = {
        {144, {200, 100, 900, 500}, {200, 100, 1650, 960}},
        {120, {-300, 40, 1000, 1000}, {-300, 40, 1375, 800}},
        {96, {10, 20, 10 + 1650, 20 + 960}, {10, 20, 1100, 640}},
    };
    for (const auto& c : cases) {
        RECT suggested = c.suggested;
        LRESULT answer = SendMessageW(h, WM_DPICHANGED, MAKEWPARAM(c.dpi, c.dpi), reinterpret_cast<LPARAM>(&suggested));
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(placeOf(h), c.want) << "dpi " << c.dpi;
    }
    SendMessageW(h, WM_CLOSE, 0, 0);
    ASSERT_TRUE(r.join());
}

TEST_F(HostWindow, BackgroundIsPaintedInTheLauncherColour) {
    windowRunner r;
    r.run();
    ASSERT_TRUE(r.web->created.wait());
    HWND h = r.hwnd();

    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 8, 8);
    HGDIOBJ old = SelectObject(dc, bitmap);
    PatBlt(dc, 0, 0, 8, 8, WHITENESS);
    LRESULT answer = SendMessageW(h, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(GetPixel(dc, 0, 0), RGB(5, 7, 28));
    EXPECT_EQ(GetPixel(dc, 7, 7), RGB(5, 7, 28));
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);

    SendMessageW(h, WM_CLOSE, 0, 0);
    ASSERT_TRUE(r.join());
}

TEST_F(HostWindow, MovesAndSizesReachTheWebHost) {
    windowRunner r;
    r.run();
    ASSERT_TRUE(r.web->created.wait());
    HWND h = r.hwnd();

    int moves = r.web->moves;
    onWindowThread(h, [&] { SetWindowPos(h, nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE); });
    EXPECT_GT(r.web->moves, moves);
    EXPECT_EQ(placeOf(h).x, 40);

    int layouts = r.web->layouts;
    SendMessageW(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(1100, 640));
    EXPECT_EQ(r.web->layouts, layouts + 1);

    // Without a web view there is nothing to tell about a move.
    r.web->alive = false;
    moves = r.web->moves;
    SendMessageW(h, WM_MOVE, 0, MAKELPARAM(50, 50));
    EXPECT_EQ(r.web->moves, moves);

    SendMessageW(h, WM_CLOSE, 0, 0);
    ASSERT_TRUE(r.join());
}

TEST_F(HostWindow, WindowOperationsMinimizeAndRestore) {
    windowRunner r;
    r.run();
    ASSERT_TRUE(r.web->created.wait());
    HWND h = r.hwnd();
    ASSERT_TRUE(r.paint());

    onWindowThread(h, [&] { r.window->handleCommand(command("minimize")); });
    EXPECT_TRUE(IsIconic(h));
    onWindowThread(h, [&] { r.window->restoreAfterGame(true); });
    EXPECT_FALSE(IsIconic(h));
    EXPECT_TRUE(IsWindowVisible(h));

    onWindowThread(h, [&] { r.window->handleCommand(command("minimize")); });
    EXPECT_TRUE(IsIconic(h));
    onWindowThread(h, [&] { r.window->restoreAfterGame(false); });
    EXPECT_FALSE(IsIconic(h));
    EXPECT_TRUE(IsWindowVisible(h));

    // The page's "close" goes through the window's own close message.
    onWindowThread(h, [&] { r.window->handleCommand(command("close")); });
    ASSERT_TRUE(r.join());
    EXPECT_FALSE(r.result) << r.result.text();
    EXPECT_FALSE(IsWindow(h));
}

TEST(LauncherIcon, LoadsTheExecutablesIconAtTheMetricSizes) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    base::Path vuro = base::Path(self).parent_path().parent_path() / L"Vuro.exe";
    HMODULE module = LoadLibraryExW(vuro.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << "build Vuro.exe first: " << base::narrow(vuro.native());
    const struct { int cx, cy; } metrics[] = {{SM_CXICON, SM_CYICON}, {SM_CXSMICON, SM_CYSMICON}};
    for (const auto& m : metrics) {
        HICON icon = loadLauncherIcon(module, m.cx, m.cy);
        ASSERT_NE(icon, nullptr);
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bm{};
        GetObjectW(info.hbmColor, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, GetSystemMetrics(m.cx));
        EXPECT_EQ(bm.bmHeight, GetSystemMetrics(m.cy));
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
    FreeLibrary(module);
    // This test program carries no icon: the window then opens without one.
    EXPECT_EQ(loadLauncherIcon(GetModuleHandleW(nullptr), SM_CXICON, SM_CYICON), nullptr);
}

// ---- the window in a process of its own: system DPI, start-up show value ----

// Sets the DPI Wine gives processes that start from now on, and puts the old
// value back afterwards.
class logPixelsOverride {
public:
    explicit logPixelsOverride(DWORD dpi) {
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                        nullptr, &key_, nullptr);
        DWORD value = 0, size = sizeof value, type = 0;
        if (RegQueryValueExW(key_, L"LogPixels", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD) {
            old_ = value;
        }
        RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi);
    }
    ~logPixelsOverride() {
        if (old_) {
            RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*old_), sizeof *old_);
        } else {
            RegDeleteValueW(key_, L"LogPixels");
        }
        RegCloseKey(key_);
    }
    logPixelsOverride(const logPixelsOverride&) = delete;
    logPixelsOverride& operator=(const logPixelsOverride&) = delete;

private:
    HKEY key_ = nullptr;
    std::optional<DWORD> old_;
};

using report = std::map<std::string, long>;

// Runs HostWindowChild.DISABLED_ReportWindow in a new process of this
// program, started with the given show value, and reads its report.
std::optional<report> runChild(std::optional<WORD> showValue) {
    testsupport::TempDir dir("vuro-host");
    base::Path file = dir.path() / "report.txt";
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return std::nullopt;
    std::wstring cmd = L"\"" + std::wstring(self) +
                       L"\" --gtest_also_run_disabled_tests --gtest_filter=HostWindowChild.DISABLED_ReportWindow";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (showValue) {
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = *showValue;
    }
    PROCESS_INFORMATION pi{};
    SetEnvironmentVariableW(L"VURO_HOST_REPORT", file.c_str());
    BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"VURO_HOST_REPORT", nullptr);
    if (!started) return std::nullopt;
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    report out;
    std::istringstream in(testsupport::slurp(file));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
    }
    out["exit"] = static_cast<long>(code);
    return out;
}

TEST(HostWindowProcess, SizeAndPlaceFollowTheSystemDPI) {
    const struct {
        DWORD dpi;
        long width, height;
    } cases[] = {{96, 1100, 640}, {120, 1375, 800}, {144, 1650, 960}};
    for (const auto& c : cases) {
        std::optional<report> got;
        {
            logPixelsOverride dpi(c.dpi);
            got = runChild(std::nullopt);
        }
        ASSERT_TRUE(got.has_value()) << c.dpi;
        report& rep = *got;
        ASSERT_EQ(rep["exit"], 0) << c.dpi;
        ASSERT_EQ(rep["dpi"], static_cast<long>(c.dpi)) << "the system did not take the DPI";
        EXPECT_EQ(rep["width"], c.width) << c.dpi;
        EXPECT_EQ(rep["height"], c.height) << c.dpi;
        screenRect work{static_cast<std::int32_t>(rep["work_left"]), static_cast<std::int32_t>(rep["work_top"]),
                        static_cast<std::int32_t>(rep["work_right"]), static_cast<std::int32_t>(rep["work_bottom"])};
        windowPlace want = centeredPlace(work, c.dpi);
        EXPECT_EQ(rep["left"], want.x) << c.dpi;
        EXPECT_EQ(rep["top"], want.y) << c.dpi;
    }
}

TEST(HostWindowProcess, WindowLargerThanTheWorkAreaOverhangsWithNegativeOffsets) {
    std::optional<report> got;
    {
        logPixelsOverride dpi(192);  // 2200 x 1280
        got = runChild(std::nullopt);
    }
    ASSERT_TRUE(got.has_value());
    report& rep = *got;
    ASSERT_EQ(rep["exit"], 0);
    ASSERT_EQ(rep["dpi"], 192);
    long workWidth = rep["work_right"] - rep["work_left"];
    long workHeight = rep["work_bottom"] - rep["work_top"];
    ASSERT_LT(workWidth, 2200) << "the display is too large for this case";
    ASSERT_LT(workHeight, 1280) << "the display is too large for this case";
    EXPECT_EQ(rep["left"], rep["work_left"] + (workWidth - 2200) / 2);
    EXPECT_EQ(rep["top"], rep["work_top"] + (workHeight - 1280) / 2);
    EXPECT_LT(rep["left"], rep["work_left"]);
    EXPECT_LT(rep["top"], rep["work_top"]);
}

TEST(HostWindowProcess, StartedHiddenStillShowsWhenPainted) {
    const struct {
        const char* name;
        std::optional<WORD> show;
    } cases[] = {{"started hidden", WORD{SW_HIDE}}, {"ordinary start", std::nullopt}};
    for (const auto& c : cases) {
        std::optional<report> got = runChild(c.show);
        ASSERT_TRUE(got.has_value()) << c.name;
        report& rep = *got;
        ASSERT_EQ(rep["exit"], 0) << c.name;
        EXPECT_EQ(rep["started_hidden"], c.show ? 1 : 0) << c.name;
        EXPECT_EQ(rep["visible_before_painted"], 0) << c.name;
        EXPECT_EQ(rep["visible_after_painted"], 1) << c.name;
    }
}

// Run only as the child of the tests above.
TEST(HostWindowChild, DISABLED_ReportWindow) {
    std::optional<std::wstring> file = environmentValue(L"VURO_HOST_REPORT");
    ASSERT_TRUE(file.has_value()) << "run by HostWindowProcess tests only";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    GetStartupInfoW(&si);

    windowRunner r;
    r.run();
    ASSERT_TRUE(r.web->created.wait());
    HWND h = r.hwnd();
    windowPlace place = placeOf(h);
    screenRect work = primaryWorkArea();
    UINT dpi = windowDPI(h);
    bool visibleBefore = IsWindowVisible(h) != FALSE;
    ASSERT_TRUE(r.paint());
    bool visibleAfter = IsWindowVisible(h) != FALSE;
    SendMessageW(h, WM_CLOSE, 0, 0);
    ASSERT_TRUE(r.join());
    ASSERT_FALSE(r.result) << r.result.text();

    std::ofstream out(base::Path(*file), std::ios::trunc);
    out << "dpi=" << dpi << "\nleft=" << place.x << "\ntop=" << place.y << "\nwidth=" << place.width
        << "\nheight=" << place.height << "\nwork_left=" << work.left << "\nwork_top=" << work.top
        << "\nwork_right=" << work.right << "\nwork_bottom=" << work.bottom
        << "\nstarted_hidden=" << ((si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE ? 1 : 0)
        << "\nvisible_before_painted=" << (visibleBefore ? 1 : 0)
        << "\nvisible_after_painted=" << (visibleAfter ? 1 : 0) << "\n";
}

}  // namespace
}  // namespace launcher
