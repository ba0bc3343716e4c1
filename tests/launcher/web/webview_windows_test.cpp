// Windows only, under Wine with a display (Xvfb): the real WebView2 host in
// the launcher's real window, over the stand-in runtime library
// (standin/EmbeddedBrowserWebView.dll beside this program), which records
// what the host calls and replays a scripted page.
#include "launcher/web/webview_windows.h"

#include <windows.h>
// After windows.h.
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cwchar>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/wide_windows.h"
#include "launcher/web/com_handler.h"
#include "launcher/window/host_windows.h"
#include "launcher/window/launcher_ui.h"
#include "tests/launcher/log_capture.h"
#include "tests/launcher/window_host_fixture.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

using hosttest::windowRunner;

// The page: not ASCII, so a data address must carry its UTF-8 bytes.
const std::string kPage =
    "<!doctype html><html><body><h1>Vuro Orvel \xC2\xB7 Listo para jugar \xE2\x9C\x93</h1></body></html>";

std::string base64Text(std::string_view bytes) {
    return base::base64Encode(bytes);
}

base::Path standinLibrary() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return base::Path(self).parent_path() / L"standin" / L"EmbeddedBrowserWebView.dll";
}

// The real host, with what the window asked it to post kept aside: the page
// must get exactly what render made.
class recordingHost : public webHost {
public:
    explicit recordingHost(std::shared_ptr<webHost> inner) : inner_(std::move(inner)) {}
    base::Error create(void* window, const base::Path& runtimeLibrary, const base::Path& userDataFolder,
                       webEvents events) override {
        HWND hwnd = static_cast<HWND>(window);
        hosttest::originalProc() = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&hosttest::testProc)));
        return inner_->create(window, runtimeLibrary, userDataFolder, std::move(events));
    }
    bool exists() const override { return inner_->exists(); }
    void parentMoved() override { inner_->parentMoved(); }
    void layout() override { inner_->layout(); }
    void focus() override { inner_->focus(); }
    std::int32_t postJSON(std::string_view json) override {
        {
            std::lock_guard lock(mu);
            posted.emplace_back(json);
        }
        return inner_->postJSON(json);
    }
    bool nativeDrag() const override { return inner_->nativeDrag(); }
    void close() override { inner_->close(); }

    std::vector<std::string> postedCopy() {
        std::lock_guard lock(mu);
        return posted;
    }

private:
    std::shared_ptr<webHost> inner_;
    std::mutex mu;
    std::vector<std::string> posted;
};

// One window over the stand-in with a script; the record is read back.
class standinRun {
public:
    explicit standinRun(
        const std::string& script, pageFn page = [] { return base::Result<std::string>(kPage); })
        : dir_("vuro-webview") {
        dir_.put("script.txt", script);
        SetEnvironmentVariableW(L"VURO_STANDIN_SCRIPT", (dir_.path() / "script.txt").c_str());
        SetEnvironmentVariableW(L"VURO_STANDIN_RECORD", (dir_.path() / "record.txt").c_str());
        web = std::make_shared<recordingHost>(makeWebView2Host(std::move(page)));
        runner.host.web = web;
        runner.runtimePath = standinLibrary();
    }
    ~standinRun() {
        SetEnvironmentVariableW(L"VURO_STANDIN_SCRIPT", nullptr);
        SetEnvironmentVariableW(L"VURO_STANDIN_RECORD", nullptr);
    }

    void run() { runner.run(); }
    HWND hwnd() const { return runner.host.handle->get(); }
    std::vector<std::string> record() const {
        std::vector<std::string> lines;
        std::istringstream in(dir_.get("record.txt"));
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    bool recorded(const std::string& line) const {
        auto r = record();
        return std::find(r.begin(), r.end(), line) != r.end();
    }
    // Until the script has ended (or the window has), with a cap.
    bool scriptEnded() {
        for (int i = 0; i < 2000; ++i) {
            if (recorded("script done") || recorded("script stopped")) return true;
            if (runner.finished.isSet()) return false;
            Sleep(10);
        }
        return false;
    }
    bool waitRecorded(const std::string& line) {
        for (int i = 0; i < 2000; ++i) {
            if (recorded(line)) return true;
            Sleep(10);
        }
        return false;
    }
    void closeAndJoin() {
        if (HWND h = hwnd()) PostMessageW(h, WM_CLOSE, 0, 0);
        ASSERT_TRUE(runner.join());
    }
    // The record lines that start with prefix, in order.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : record()) {
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        }
        return out;
    }

    windowRunner runner;
    std::shared_ptr<recordingHost> web;

private:
    testsupport::TempDir dir_;
};

class WebViewHost : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<logtest::MemorySink>();
        base::logger().setSink(sink_);
        handlersBefore_ = liveHandlers();
    }
    void TearDown() override { base::logger().setSink(nullptr); }

    int logCount(std::string_view message) {
        auto m = sink_->messages();
        return static_cast<int>(std::count(m.begin(), m.end(), std::string(message)));
    }

    std::shared_ptr<logtest::MemorySink> sink_;
    std::size_t handlersBefore_ = 0;
};

std::string dataURI(const std::string& page) {
    return "data:text/html;charset=utf-8;base64," + base64Text(page);
}

TEST_F(WebViewHost, FullSessionLocksTheBrowserDownAndShowsThePageWhenPainted) {
    standinRun s(
        "post {\"type\":\"ready\"}\n"
        "wait nativeDrag true\n"
        "post {\"type\":\"painted\"}\n");
    s.run();
    ASSERT_TRUE(s.scriptEnded());
    ASSERT_TRUE(s.waitRecorded("call controller 12 MoveFocus 0"));  // the window was shown
    EXPECT_TRUE(IsWindowVisible(s.hwnd()));
    EXPECT_EQ(logCount("webview2 entorno=creado"), 1);
    EXPECT_EQ(logCount("webview2 controlador=creado"), 1);
    EXPECT_EQ(logCount("webview2 navegacion_inicial=true data_html=true"), 1);
    EXPECT_EQ(logCount("webview2 ventana=lista arrastre_nativo=true"), 1);
    // Moves and sizes reach the controller.
    HWND h = s.hwnd();
    std::size_t boundsBefore = s.lines("call controller 6 put_Bounds").size();
    RECT client{};
    hosttest::onWindowThread(h, [&] {
        SetWindowPos(h, nullptr, 30, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        SendMessageW(h, WM_SIZE, SIZE_RESTORED, 0);
        GetClientRect(h, &client);
    });
    EXPECT_FALSE(s.lines("call controller 23 NotifyParentWindowPositionChanged").empty());
    std::vector<std::string> bounds = s.lines("call controller 6 put_Bounds");
    ASSERT_GT(bounds.size(), boundsBefore);
    EXPECT_EQ(bounds.back(),
              "call controller 6 put_Bounds 0 0 " + std::to_string(client.right) + " " + std::to_string(client.bottom));
    s.closeAndJoin();
    EXPECT_FALSE(s.runner.result) << s.runner.result.text();

    std::vector<std::string> r = s.record();
    base::Path userData = base::Path(*hosttest::environmentValue(L"LOCALAPPDATA")) / L"Vuro" / L"WebView2";
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front(), "export 1 0 " + base::narrow(userData.native()) + " options=null");
    // Every handler answers for its own interface.
    for (const auto& l : s.lines("handler ")) EXPECT_NE(l.find("qi=0x00000000"), std::string::npos) << l;
    EXPECT_EQ(s.lines("handler ").size(), 7u);

    // The calls, in order, up to the page load.
    const std::vector<std::string> want = {
        "call environment 3 CreateCoreWebView2Controller window",
        "call controller 25 get_CoreWebView2",
        "call core 3 get_Settings",
        "call settings 8 put 0",   // default script dialogs
        "call settings 10 put 0",  // status bar
        "call settings 12 put 0",  // developer tools
        "call settings 14 put 0",  // default context menus
        "call settings 16 put 0",  // host objects
        "call settings 18 put 0",  // zoom control
        "call settings 20 put 0",  // built-in error page
        "call settings 6 put 1",   // web messages
        "call settings 24 put 0",  // browser accelerator keys (Settings3)
        "call settings 26 put 0",  // password autosave (Settings4)
        "call settings 28 put 0",  // general autofill (Settings4)
        "call settings 30 put 0",  // pinch zoom (Settings5)
        "call settings 38 put 1",  // non-client regions (Settings9)
        "call core 7 add_NavigationStarting",
        "call core 17 add_FrameNavigationStarting",
        "call core 44 add_NewWindowRequested",
        "call core 25 add_ProcessFailed",
        "call core 34 add_WebMessageReceived",
    };
    std::vector<std::string> calls = s.lines("call ");
    ASSERT_GE(calls.size(), want.size() + 3);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(want.size())), want);
    auto rest = calls.begin() + static_cast<long>(want.size());
    EXPECT_EQ(rest[0].rfind("call controller 6 put_Bounds 0 0 ", 0), 0u) << rest[0];
    EXPECT_EQ(rest[1], "call controller 4 put_IsVisible 1");
    EXPECT_EQ(rest[2], "call core 6 NavigateToString bytes=" + std::to_string(kPage.size()));
    EXPECT_TRUE(s.recorded("navigation uri=" + dataURI(kPage) + " cancel=0"));

    // Each optional settings interface was released after use; the settings
    // object, the web view and the controller were all given back.
    for (const char* name : {"release settings 1", "release core 1", "release controller 1"}) {
        EXPECT_TRUE(s.recorded(name)) << name;
    }
    EXPECT_EQ(s.lines("release settings").back(), "release settings 1");
    EXPECT_EQ(s.lines("release core").back(), "release core 1");
    EXPECT_EQ(s.lines("release controller").back(), "release controller 1");
    std::vector<std::string> closing = s.lines("call controller 24");
    EXPECT_EQ(closing.size(), 1u);
    EXPECT_TRUE(s.lines("unexpected").empty()) << s.lines("unexpected").front();
    // The runtime let go of every handler at Close: none is left.
    EXPECT_EQ(liveHandlers(), handlersBefore_);

    // States: none before "ready", then exactly what render made.
    std::vector<std::string> states;
    bool readySeen = false, stateBeforeReady = false;
    for (const auto& l : r) {
        if (l.rfind("message ", 0) == 0 && !readySeen) readySeen = true;
        if (l.rfind("state ", 0) == 0) {
            if (!readySeen) stateBeforeReady = true;
            states.push_back(l.substr(6));
        }
    }
    EXPECT_FALSE(stateBeforeReady);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states, s.web->postedCopy());
    EXPECT_NE(states.front().find("\"nativeDrag\":true"), std::string::npos) << states.front();
}

TEST_F(WebViewHost, PageIsHiddenUntilItHasPainted) {
    standinRun s("post {\"type\":\"ready\"}\n");
    s.run();
    ASSERT_TRUE(s.scriptEnded());
    ASSERT_FALSE(s.lines("state ").empty());  // "ready" was taken
    EXPECT_FALSE(IsWindowVisible(s.hwnd()));
    EXPECT_TRUE(s.lines("call controller 12").empty());
    s.closeAndJoin();
    EXPECT_FALSE(s.runner.result) << s.runner.result.text();
}

TEST_F(WebViewHost, StandInWaitsForAStateAndGivesUpAtItsLimit) {
    // What a longer scripted session relies on: a wait for a state the host
    // never posts stops the script instead of running on.
    standinRun s(
        "post {\"type\":\"ready\"}\n"
        "wait nativeDrag true\n"
        "wait_limit 300\n"
        "wait view nunca\n"
        "post {\"type\":\"painted\"}\n");
    s.run();
    ASSERT_TRUE(s.scriptEnded());
    EXPECT_TRUE(s.recorded("wait_done nativeDrag true"));
    EXPECT_TRUE(s.recorded("wait_timeout view nunca"));
    EXPECT_TRUE(s.recorded("script stopped"));
    EXPECT_FALSE(s.recorded("script done"));
    EXPECT_EQ(s.lines("message ").size(), 1u);  // "painted" was never sent
    s.closeAndJoin();
}

TEST_F(WebViewHost, CompletionsAfterCloseAreIgnored) {
    // The window went away while the runtime was still creating: its late
    // completion must neither report to the window nor build a web view.
    testsupport::TempDir dir("vuro-webview");
    dir.put("script.txt", "");
    SetEnvironmentVariableW(L"VURO_STANDIN_SCRIPT", (dir.path() / "script.txt").c_str());
    SetEnvironmentVariableW(L"VURO_STANDIN_RECORD", (dir.path() / "record.txt").c_str());
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    int reported = 0;
    webEvents events;
    events.command = [&](const webCommand&) { ++reported; };
    events.failed = [&](base::Error) { ++reported; };
    events.closing = [] { return false; };
    std::shared_ptr<webHost> host = makeWebView2Host([] { return base::Result<std::string>(kPage); });
    ASSERT_FALSE(host->create(window, standinLibrary(), dir.path() / "datos", events));
    host->close();
    bool completed = false;
    for (int i = 0; i < 2000 && !completed; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        completed = dir.get("record.txt").find("completed environment") != std::string::npos;
        if (!completed) Sleep(5);
    }
    SetEnvironmentVariableW(L"VURO_STANDIN_SCRIPT", nullptr);
    SetEnvironmentVariableW(L"VURO_STANDIN_RECORD", nullptr);
    DestroyWindow(window);
    ASSERT_TRUE(completed);
    EXPECT_EQ(dir.get("record.txt").find("call environment 3"), std::string::npos) << dir.get("record.txt");
    EXPECT_EQ(reported, 0);
    EXPECT_FALSE(host->exists());
    EXPECT_EQ(logCount("webview2 entorno=creado"), 0);
    EXPECT_EQ(liveHandlers(), handlersBefore_);
}

// The gate reads the runtime's UTF-16 text and hands the window the command
// in UTF-8, a non-ASCII password whole.
TEST_F(WebViewHost, LoginReachesTheWindowWithItsPasswordInUTF8) {
    const std::string password = "Contrase\u00f1a-\u20ac-\xF0\x9F\x98\x80-913";
    testsupport::TempDir dir("vuro-webview");
    dir.put("script.txt",
            R"(post {"type":"login","username":"ana","password":")" + password + "\",\"remember\":true}\n");
    SetEnvironmentVariableW(L"VURO_STANDIN_SCRIPT", (dir.path() / "script.txt").c_str());
    SetEnvironmentVariableW(L"VURO_STANDIN_RECORD", (dir.path() / "record.txt").c_str());
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    std::vector<webCommand> handed;
    webEvents events;
    events.command = [&](const webCommand& cmd) { handed.push_back(cmd); };
    events.failed = [](base::Error err) { ADD_FAILURE() << err.text(); };
    events.closing = [] { return false; };
    std::shared_ptr<webHost> host = makeWebView2Host([] { return base::Result<std::string>(kPage); });
    ASSERT_FALSE(host->create(window, standinLibrary(), dir.path() / "datos", events));
    bool done = false;
    for (int i = 0; i < 2000 && !done; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        done = dir.get("record.txt").find("script done") != std::string::npos;
        if (!done) Sleep(5);
    }
    host->close();
    SetEnvironmentVariableW(L"VURO_STANDIN_SCRIPT", nullptr);
    SetEnvironmentVariableW(L"VURO_STANDIN_RECORD", nullptr);
    DestroyWindow(window);
    ASSERT_TRUE(done) << dir.get("record.txt");
    ASSERT_EQ(handed.size(), 1u) << dir.get("record.txt");
    EXPECT_EQ(handed[0].Type, "login");
    EXPECT_EQ(handed[0].Username, "ana");
    EXPECT_EQ(handed[0].Password, password);
    EXPECT_TRUE(handed[0].Remember);
}

TEST_F(WebViewHost, NavigationsFramesAndNewWindowsAreRefused) {
    standinRun s(
        "post {\"type\":\"ready\"}\n"
        "navigate https://example.com/\n"
        "navigate " +
        dataURI(kPage) +
        "\n"
        "frame https://example.com/frame\n"
        "newwindow https://example.com/popup\n"
        "post {\"type\":\"painted\"}\n");
    s.run();
    ASSERT_TRUE(s.scriptEnded());
    EXPECT_TRUE(s.recorded("navigation uri=" + dataURI(kPage) + " cancel=0"));  // the initial load
    EXPECT_TRUE(s.recorded("navigation uri=https://example.com/ cancel=1"));
    // The page itself again is a navigation too, and refused.
    EXPECT_EQ(s.lines("navigation uri=" + dataURI(kPage) + " cancel=1").size(), 1u);
    EXPECT_TRUE(s.recorded("frame uri=https://example.com/frame cancel=1"));
    EXPECT_TRUE(s.recorded("newwindow uri=https://example.com/popup handled=1"));
    EXPECT_EQ(logCount("webview2 navegacion_inicial=true data_html=true"), 1);
    ASSERT_TRUE(s.waitRecorded("call controller 12 MoveFocus 0"));  // the session went on
    s.closeAndJoin();
    EXPECT_FALSE(s.runner.result) << s.runner.result.text();
}

TEST_F(WebViewHost, MessagesFromAnotherSourceAreDroppedAndLoggedOnlyBeforeReady) {
    standinRun s(
        "post_from https://otro.example/ {\"type\":\"ready\"}\n"
        "post_from " +
        dataURI("<html>otra</html>") +
        " {\"type\":\"ready\"}\n"
        "post {\"type\":\"ready\"}\n"
        "post_from https://otro.example/ {\"type\":\"painted\"}\n"
        "post_from about:blank {\"type\":\"painted\"}\n");
    s.run();
    ASSERT_TRUE(s.scriptEnded());
    // Two drops before "ready" are logged, the one after it is not.
    EXPECT_EQ(logCount("webview2 mensaje_inicial=origen_rechazado"), 2);
    // The first state followed the page's own "ready", not the others.
    std::vector<std::string> r = s.record();
    auto firstState = std::find_if(r.begin(), r.end(), [](const std::string& l) { return l.rfind("state ", 0) == 0; });
    ASSERT_NE(firstState, r.end());
    auto ownReady = std::find(r.begin(), r.end(), "message source=" + dataURI(kPage) + " bytes=16");
    EXPECT_LT(ownReady, firstState);
    // "painted" from about:blank counts: the window was shown.
    ASSERT_TRUE(s.waitRecorded("call controller 12 MoveFocus 0"));
    s.closeAndJoin();
}

TEST_F(WebViewHost, MessageLongerThan4096UnitsIsIgnored) {
    auto padded = [](std::size_t size) {
        std::string json = "{\"type\":\"ready\"";
        json.append(size - json.size() - 1, ' ');
        json += "}";
        return json;
    };
    const struct {
        std::size_t size;
        bool taken;
    } cases[] = {{4097, false}, {4096, true}};
    for (const auto& c : cases) {
        standinRun s("post " + padded(c.size) + "\n");
        s.run();
        ASSERT_TRUE(s.scriptEnded()) << c.size;
        EXPECT_TRUE(s.recorded("message source=" + dataURI(kPage) + " bytes=" + std::to_string(c.size))) << c.size;
        EXPECT_EQ(!s.lines("state ").empty(), c.taken) << c.size;
        s.closeAndJoin();
    }
}

TEST_F(WebViewHost, BrowserOrRendererCrashEndsTheWindowOtherKindsDoNot) {
    const struct {
        int kind;
        const char* error;  // "" when the window goes on
    } cases[] = {{0, "proceso WebView2 tipo=0"}, {1, "proceso WebView2 tipo=1"}, {2, ""}, {4, ""}};
    for (const auto& c : cases) {
        sink_->clear();
        standinRun s("post {\"type\":\"ready\"}\ncrash " + std::to_string(c.kind) + "\n");
        s.run();
        if (*c.error) {
            ASSERT_TRUE(s.runner.join()) << c.kind;
            EXPECT_EQ(s.runner.result.text(), c.error);
            EXPECT_EQ(logCount(std::string("webview: ") + c.error), 1) << c.kind;
            EXPECT_FALSE(IsWindow(s.hwnd()));
        } else {
            ASSERT_TRUE(s.scriptEnded()) << c.kind;
            EXPECT_TRUE(IsWindow(s.hwnd())) << c.kind;
            s.closeAndJoin();
            EXPECT_FALSE(s.runner.result) << c.kind << ": " << s.runner.result.text();
        }
    }
}

TEST_F(WebViewHost, NativeDragOnlyWhenTheRuntimeTakesNonClientRegions) {
    const struct {
        const char* name;
        const char* settings;
        bool nativeDrag;
        bool put38;
    } cases[] = {
        {"Settings9 offered", "", true, true},
        {"no Settings9", "settings9 off\n", false, false},
        {"Settings9 refuses", "fail put:38 80004001\n", false, true},
        {"older runtime", "settings3 off\nsettings4 off\nsettings5 off\nsettings9 off\n", false, false},
    };
    for (const auto& c : cases) {
        standinRun s(std::string(c.settings) + "post {\"type\":\"ready\"}\n");
        s.run();
        ASSERT_TRUE(s.scriptEnded()) << c.name;
        std::vector<std::string> states = s.lines("state ");
        ASSERT_FALSE(states.empty()) << c.name;
        std::string want = std::string("\"nativeDrag\":") + (c.nativeDrag ? "true" : "false");
        EXPECT_NE(states.front().find(want), std::string::npos) << c.name << ": " << states.front();
        EXPECT_EQ(s.recorded("call settings 38 put 1"), c.put38) << c.name;
        s.closeAndJoin();
        EXPECT_FALSE(s.runner.result) << c.name << ": " << s.runner.result.text();
    }
}

TEST_F(WebViewHost, InitialPageIsAcceptedOnlyAsItself) {
    std::string other = "data:text/html;charset=utf-8;base64," + base64Text(kPage + " ");
    const struct {
        const char* name;
        std::string uri;
        bool accepted;
        const char* log;
    } cases[] = {
        {"about:blank", "blank", true, "webview2 navegacion_inicial=true data_html=false"},
        {"plain data address", "data:text/html;base64," + base64Text(kPage), true,
         "webview2 navegacion_inicial=true data_html=true"},
        {"other bytes", other, false, "webview2 navegacion_inicial=false data_html=true"},
        {"not base64", "data:text/html;charset=utf-8," + kPage.substr(0, 10), false,
         "webview2 navegacion_inicial=false data_html=true"},
        {"web address", "https://example.com/", false, "webview2 navegacion_inicial=false data_html=false"},
    };
    for (const auto& c : cases) {
        sink_->clear();
        standinRun s("initial_uri " + c.uri + "\npost {\"type\":\"ready\"}\n");
        s.runner.host.openTimeout = std::chrono::milliseconds(1500);
        s.run();
        ASSERT_TRUE(s.scriptEnded() || !c.accepted) << c.name;
        EXPECT_EQ(logCount(c.log), 1) << c.name;
        if (c.accepted) {
            EXPECT_FALSE(s.lines("state ").empty()) << c.name;
            s.closeAndJoin();
            EXPECT_FALSE(s.runner.result) << c.name << ": " << s.runner.result.text();
        } else {
            // Cancelled: the page never loads, the open timeout ends the window.
            ASSERT_TRUE(s.runner.join()) << c.name;
            EXPECT_TRUE(s.recorded("script stopped")) << c.name;
            EXPECT_TRUE(s.runner.result.sameAs(errOpenTimeout)) << c.name << ": " << s.runner.result.text();
        }
    }
}

TEST_F(WebViewHost, RuntimeFailuresEndTheWindowWithTheirTexts) {
    const struct {
        const char* script;
        const char* error;
    } cases[] = {
        {"fail export 80004005\n", "crear entorno HRESULT=0x80004005"},
        {"fail environment 80070005\n", "entorno WebView2 HRESULT=0x80070005"},
        {"fail environment_null 0\n", "entorno WebView2 ausente"},
        {"fail create_controller 8007000E\n", "crear controlador HRESULT=0x8007000E"},
        {"fail controller 80004004\n", "controlador WebView2 HRESULT=0x80004004"},
        {"fail controller_null 0\n", "controlador WebView2 ausente"},
        {"fail core 80004005\n", "obtener WebView2 HRESULT=0x80004005"},
        {"fail settings 80004005\n", "opciones WebView2 HRESULT=0x80004005"},
        {"fail put:8 80070057\n", "restringir WebView2 HRESULT=0x80070057"},
        {"fail put:12 80070057\n", "restringir WebView2 HRESULT=0x80070057"},
        {"fail put:20 80070057\n", "restringir WebView2 HRESULT=0x80070057"},
        {"fail put:6 80070057\n", "habilitar mensajes HRESULT=0x80070057"},
        {"fail subscribe:7 80004005\n", "suscripcion WebView2 HRESULT=0x80004005"},
        {"fail subscribe:34 80004005\n", "suscripcion WebView2 HRESULT=0x80004005"},
        {"fail navigate 80004005\n", "cargar pagina local HRESULT=0x80004005"},
        {"fail post 80004005\npost {\"type\":\"ready\"}\n", "enviar estado HRESULT=0x80004005"},
    };
    for (const auto& c : cases) {
        sink_->clear();
        standinRun s(c.script);
        s.run();
        ASSERT_TRUE(s.runner.join()) << c.script;
        EXPECT_EQ(s.runner.result.text(), c.error) << c.script;
        EXPECT_EQ(logCount(std::string("webview: ") + c.error),
                  std::string(c.script).rfind("fail export", 0) == 0 ? 0 : 1)
            << c.script;
        EXPECT_FALSE(IsWindow(s.hwnd())) << c.script;
    }
    // The lockdown stops at the first refusal.
    standinRun s("fail put:12 80070057\n");
    s.run();
    ASSERT_TRUE(s.runner.join());
    EXPECT_TRUE(s.recorded("call settings 10 put 0"));
    EXPECT_TRUE(s.recorded("call settings 12 put 0"));
    EXPECT_FALSE(s.recorded("call settings 14 put 0"));
    EXPECT_TRUE(s.lines("call core 7").empty());
}

TEST_F(WebViewHost, PageAssemblyErrorEndsTheWindow) {
    base::Error assembly = base::Error::make("pagina: falta app.js");
    standinRun s("", [assembly]() -> base::Result<std::string> { return base::fail(assembly); });
    s.run();
    ASSERT_TRUE(s.runner.join());
    EXPECT_TRUE(s.runner.result.sameAs(assembly)) << s.runner.result.text();
    EXPECT_TRUE(s.lines("call controller 25").empty());
}

TEST_F(WebViewHost, MissingLibraryOrExportIsAStartError) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const struct {
        const char* name;
        base::Path library;
        const char* prefix;
    } cases[] = {
        {"no library", standinLibrary().parent_path() / L"ninguna" / L"EmbeddedBrowserWebView.dll", "cargar runtime: "},
        {"no export", base::Path(system) / L"version.dll", "CreateWebViewEnvironmentWithOptionsInternal: "},
    };
    for (const auto& c : cases) {
        standinRun s("");
        s.runner.runtimePath = c.library;
        s.run();
        ASSERT_TRUE(s.runner.join()) << c.name;
        EXPECT_EQ(s.runner.result.text().rfind(c.prefix, 0), 0u) << c.name << ": " << s.runner.result.text();
        EXPECT_FALSE(IsWindow(s.hwnd())) << c.name;
    }
}

// ---- the helpers, against a small object of the test's own ----

struct stringSource {
    void* const* table;
    const wchar_t* text;
    HRESULT result;
    static HRESULT STDMETHODCALLTYPE get(stringSource* self, wchar_t** out) {
        if (!self->text) {
            *out = nullptr;
            return self->result;
        }
        std::size_t n = std::wcslen(self->text);
        *out = static_cast<wchar_t*>(CoTaskMemAlloc((n + 1) * sizeof(wchar_t)));
        std::copy(self->text, self->text + n + 1, *out);
        return self->result;
    }
};

TEST(WebString, RefusesWhatIsTooLongAndNeverCuts) {
    static void* const table[] = {nullptr, nullptr, nullptr, reinterpret_cast<void*>(&stringSource::get)};
    std::wstring four = L"abcd", five = L"abcde", accent = L"a\u00f1o";
    const struct {
        const char* name;
        const wchar_t* text;
        HRESULT result;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"at the maximum", four.c_str(), S_OK, 4, "abcd"},
        {"one over", five.c_str(), S_OK, 4, ""},
        {"non-ASCII becomes UTF-8", accent.c_str(), S_OK, 3, "a\xC3\xB1o"},
        {"empty", L"", S_OK, 4, ""},
        {"null string", nullptr, S_OK, 4, ""},
        {"failed getter", four.c_str(), E_FAIL, 4, ""},
    };
    for (const auto& c : cases) {
        stringSource src{table, c.text, c.result};
        EXPECT_EQ(webString(comObject(&src), 3, c.max), c.want) << c.name;
    }
}

TEST(HResult, SuccessIsNoErrorFailureCarriesTheContext) {
    EXPECT_FALSE(hresult("crear entorno", 0));
    EXPECT_FALSE(hresult("crear entorno", 1));  // S_FALSE
    EXPECT_EQ(hresult("crear entorno", static_cast<std::int32_t>(0x80070002u)).text(),
              "crear entorno HRESULT=0x80070002");
}

TEST(GuidOf, ParsesTheSDKTexts) {
    comGuid g = guidOf("0528a73b-e92d-49f4-927a-e547dddaa37d");
    EXPECT_EQ(g.data1, 0x0528a73bu);
    EXPECT_EQ(g.data2, 0xe92d);
    EXPECT_EQ(g.data3, 0x49f4);
    EXPECT_EQ(g.data4, (std::array<std::uint8_t, 8>{0x92, 0x7a, 0xe5, 0x47, 0xdd, 0xda, 0xa3, 0x7d}));
    EXPECT_EQ(guidOf("00000000-0000-0000-c000-000000000046"), kIIDUnknown);
}

TEST(GuidOfDeathTest, InvalidTextStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(guidOf("0528a73b-e92d-49f4-927a"), "GUID invalido: 0528a73b-e92d-49f4-927a");
}

}  // namespace
}  // namespace launcher
