#include <windows.h>
// After windows.h.
#include <commctrl.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/wide_windows.h"
#include "launcher/runtime/runtime_install.h"
#include "tests/launcher/authenticode_sign.h"
#include "tests/launcher/log_capture.h"
#include "tests/orvelplan/tls_server.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const wchar_t* const kVersionKey = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const wchar_t* const kLocationKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

fs::path freshFolder(const char* name) {
    fs::path p = fs::temp_directory_path() / ("vuro-rtw-" + std::to_string(GetCurrentProcessId()) + "-" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

fs::path fakeGame() {
    const char* p = std::getenv("VURO_FAKE_GAME");
    return p ? base::pathFromText(p) : fs::path();
}

void setString(HKEY root, const wchar_t* key, REGSAM view, const wchar_t* name, const std::wstring& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

void deleteKeys(HKEY root, REGSAM view) {
    RegDeleteKeyExW(root, kVersionKey, view, 0);
    RegDeleteKeyExW(root, kLocationKey, view, 0);
}

class RuntimeDetectWindows : public ::testing::Test {
protected:
    void SetUp() override {
        deleteKeys(HKEY_CURRENT_USER, 0);
        deleteKeys(HKEY_CURRENT_USER, KEY_WOW64_32KEY);
        deleteKeys(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY);
        root = freshFolder("detect");
        wchar_t buf[32768];
        DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, 32768);
        savedLocal = std::wstring(buf, n);
        n = GetEnvironmentVariableW(L"ProgramFiles(x86)", buf, 32768);
        savedPF86 = std::wstring(buf, n);
    }
    void TearDown() override {
        deleteKeys(HKEY_CURRENT_USER, 0);
        deleteKeys(HKEY_CURRENT_USER, KEY_WOW64_32KEY);
        deleteKeys(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY);
        SetEnvironmentVariableW(L"LOCALAPPDATA", savedLocal.c_str());
        SetEnvironmentVariableW(L"ProgramFiles(x86)", savedPF86.c_str());
        fs::remove_all(root);
    }
    fs::path library(const fs::path& versionFolder) {
        fs::path dll = versionFolder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
        fs::create_directories(dll.parent_path());
        std::ofstream(dll) << "MZ";
        return dll;
    }
    fs::path root;
    std::wstring savedLocal, savedPF86;
};

TEST_F(RuntimeDetectWindows, NothingRegistered) {
    EXPECT_TRUE(detectEvergreen().empty());
}

TEST_F(RuntimeDetectWindows, UserLocation) {
    const fs::path dll = library(root / "120.0.1.2");
    setString(HKEY_CURRENT_USER, kVersionKey, 0, L"pv", L"120.0.1.2");
    setString(HKEY_CURRENT_USER, kLocationKey, 0, L"EBWebView", (root / "120.0.1.2").wstring());
    EXPECT_EQ(detectEvergreen(), dll);
}

TEST_F(RuntimeDetectWindows, FourZerosIsAbsent) {
    library(root / "0.0.0.0");
    setString(HKEY_CURRENT_USER, kVersionKey, 0, L"pv", L"0.0.0.0");
    setString(HKEY_CURRENT_USER, kLocationKey, 0, L"EBWebView", (root / "0.0.0.0").wstring());
    EXPECT_TRUE(detectEvergreen().empty());
}

TEST_F(RuntimeDetectWindows, UserDefaultLayoutUnderLocalAppData) {
    const fs::path dll = library(root / "Microsoft" / "EdgeWebView" / "Application" / "2.0.0.1");
    SetEnvironmentVariableW(L"LOCALAPPDATA", root.wstring().c_str());
    setString(HKEY_CURRENT_USER, kVersionKey, 0, L"pv", L"2.0.0.1");
    EXPECT_EQ(base::pathText(base::cleanPath(detectEvergreen())), base::pathText(base::cleanPath(dll)));
}

TEST_F(RuntimeDetectWindows, MachineThirtyTwoBitViewWithProgramFiles) {
    const fs::path dll = library(root / "Microsoft" / "EdgeWebView" / "Application" / "3.0.0.1");
    SetEnvironmentVariableW(L"ProgramFiles(x86)", root.wstring().c_str());
    setString(HKEY_LOCAL_MACHINE, kVersionKey, KEY_WOW64_32KEY, L"pv", L"3.0.0.1");
    EXPECT_EQ(base::pathText(base::cleanPath(detectEvergreen())), base::pathText(base::cleanPath(dll)));
}

TEST_F(RuntimeDetectWindows, RelativeOrWrongLastFolderIgnored) {
    library(root / "4.0.0.1");
    setString(HKEY_CURRENT_USER, kVersionKey, 0, L"pv", L"4.0.0.1");
    setString(HKEY_CURRENT_USER, kLocationKey, 0, L"EBWebView", L"4.0.0.1");
    EXPECT_TRUE(detectEvergreen().empty());
    setString(HKEY_CURRENT_USER, kLocationKey, 0, L"EBWebView", root.wstring());
    EXPECT_TRUE(detectEvergreen().empty());
}

// --- process, elevation, folder, signature, shell ------------------------------

class RuntimeRunWindows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(fakeGame())) << "VURO_FAKE_GAME";
        folder = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        setup = folder / "MicrosoftEdgeWebview2Setup.exe";
        fs::copy_file(fakeGame(), setup);
        sink = std::make_shared<logtest::MemorySink>();
        base::logger().setSink(sink);
    }
    void TearDown() override {
        base::logger().setSink(nullptr);
        std::ofstream(folder / "stop") << "";
        for (int i = 0; i < 100 && fs::exists(folder); ++i) {
            std::error_code ec;
            fs::remove_all(folder, ec);
            if (ec) Sleep(50);
        }
    }
    void plan(const std::string& text) { std::ofstream(folder / "fake_plan.txt") << text; }
    std::string recorded() {
        std::ifstream in(folder / "fake_record.txt");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path folder, setup;
    std::shared_ptr<logtest::MemorySink> sink;
};

TEST_F(RuntimeRunWindows, ExitCodes) {
    plan("exit=0\n");
    EXPECT_FALSE(runEvergreen(base::Context::background(), setup, false));
    EXPECT_NE(recorded().find("args=/silent /install"), std::string::npos) << recorded();
    plan("exit=1603\n");
    base::Error err = runEvergreen(base::Context::background(), setup, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(sink->messages(),
              (std::vector<std::string>{"webview2 instalador_salida=0", "webview2 instalador_salida=1603"}));
}

TEST_F(RuntimeRunWindows, ElevatedRunsInTheInstallersFolder) {
    plan("exit=0\n");
    EXPECT_FALSE(runEvergreen(base::Context::background(), setup, true));
    const std::string rec = recorded();
    const std::string folderText = base::pathText(folder);
    EXPECT_NE(rec.find("dir=" + folderText + " "), std::string::npos) << rec << " / " << folderText;
}

TEST_F(RuntimeRunWindows, StartFailure) {
    EXPECT_TRUE(runEvergreen(base::Context::background(), folder / "missing.exe", false));
}

DWORD recordedPid(const std::string& rec) {
    const auto at = rec.find("pid=");
    if (at == std::string::npos) return 0;
    return static_cast<DWORD>(std::stoul(rec.substr(at + 4)));
}

TEST_F(RuntimeRunWindows, CancellationKillsTheInstaller) {
    plan("hold=1\n");
    auto scope = base::withCancel(base::Context::background());
    std::thread canceller([&] {
        for (int i = 0; i < 400 && recordedPid(recorded()) == 0; ++i) Sleep(25);
        scope.cancel();
    });
    base::Error err = runEvergreen(scope.ctx, setup, false);
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errCanceled)) << err.text();
    const DWORD pid = recordedPid(recorded());
    ASSERT_NE(pid, 0u);
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h) {
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // ended, not merely abandoned
        CloseHandle(h);
    }
}

bool processEnded(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

TEST_F(RuntimeRunWindows, TimeLimitKillsTheInstaller) {
    plan("hold=1\n");
    base::ManualClock clock;
    const base::Context ctx = base::Context::background(clock);
    base::Error err;
    std::atomic<bool> returned{false};
    std::thread run([&] {
        err = runEvergreen(ctx, setup, false);
        returned = true;
    });
    DWORD pid = 0;
    for (int i = 0; i < 400 && (pid = recordedPid(recorded())) == 0; ++i) Sleep(25);
    ASSERT_NE(pid, 0u);
    clock.advance(std::chrono::seconds(299));
    Sleep(300);  // several of runEvergreen's looks at the clock
    EXPECT_FALSE(returned.load());
    EXPECT_FALSE(processEnded(pid));
    clock.advance(std::chrono::seconds(2));
    run.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errDeadlineExceeded)) << err.text();
    EXPECT_TRUE(processEnded(pid));
}

TEST_F(RuntimeRunWindows, UnsignedInstallerRefused) {
    base::Error err = verifyMicrosoftSignature(setup);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "Authenticode no confiable");
    const auto lines = sink->messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("webview2 firma_codigo=0x")) << lines[0];
    EXPECT_EQ(lines[0].size(), std::string("webview2 firma_codigo=0x").size() + 8) << lines[0];
}

// Signatures made at test time. Wine checks the image hash and hands over
// the signer, but does not require the chain to end in a trusted root nor
// check revocation: these tests prove the signer rule and the hash check.
TEST_F(RuntimeRunWindows, SignerOrganization) {
    struct Case {
        const char* org;  // nullptr: no organization in the subject
        bool tamper;
        std::string err;  // empty: accepted
    };
    const Case cases[] = {
        {"Microsoft Corporation", false, ""},
        {"Otra Empresa", false, "firmante distinto de Microsoft Corporation"},
        {"Microsoft Corporation S.A.", false, "firmante distinto de Microsoft Corporation"},
        {"microsoft corporation", false, "firmante distinto de Microsoft Corporation"},
        {nullptr, false, "firmante distinto de Microsoft Corporation"},
        {"Microsoft Corporation", true, "Authenticode no confiable"},
    };
    for (const Case& c : cases) {
        sink->clear();
        const fs::path signed_ = folder / "firmado.exe";
        fs::remove(signed_);
        fs::copy_file(setup, signed_);
        signtest::signFile(signed_, signtest::makeSigner(c.org));
        if (c.tamper) {
            std::fstream f(signed_, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(0x400);
            f.put('\x5a');
        }
        base::Error err = verifyMicrosoftSignature(signed_);
        const std::string name = std::string(c.org ? c.org : "(none)") + (c.tamper ? " tampered" : "");
        if (c.err.empty()) {
            EXPECT_FALSE(err) << name << ": " << err.text();
            EXPECT_EQ(sink->messages(), std::vector<std::string>{"webview2 firma=Microsoft Corporation"}) << name;
        } else {
            ASSERT_TRUE(err) << name;
            EXPECT_EQ(err.text(), c.err) << name;
        }
    }
}

TEST(RuntimeElevationWindows, TokenIsReadable) {
    auto e = evergreenElevated();
    ASSERT_TRUE(e) << e.error().text();
}

TEST(RuntimeElevationWindows, ProtectedFolder) {
    auto a = elevatedEvergreenTemp();
    ASSERT_TRUE(a) << a.error().text();
    auto b = elevatedEvergreenTemp();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_NE(*a, *b);
    wchar_t windows[260];
    UINT n = GetSystemWindowsDirectoryW(windows, 260);
    for (const fs::path& p : {*a, *b}) {
        EXPECT_TRUE(fs::is_directory(p));
        EXPECT_EQ(p.parent_path(), fs::path(std::wstring(windows, n)));
        const std::string name = base::pathText(p.filename());
        ASSERT_EQ(name.size(), std::string("VuroWebView2-").size() + 26) << name;
        EXPECT_TRUE(name.starts_with("VuroWebView2-"));
        for (char c : name.substr(13)) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << name;

        fs::remove_all(p);
    }
}

// Wine does not keep a folder's security descriptor, so what the folder is
// created with is checked here: the descriptor the text stands for.
TEST(RuntimeElevationWindows, ProtectedFolderDescriptor) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(kEvergreenFolderSDDL).c_str(),
                                                                     SDDL_REVISION_1, &sd, nullptr));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);  // nothing inherited from the Windows folder
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    BYTE admins[SECURITY_MAX_SID_SIZE], system[SECURITY_MAX_SID_SIZE], ownerRights[SECURITY_MAX_SID_SIZE];
    DWORD n = sizeof admins;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &n));
    n = sizeof system;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &n));
    n = sizeof ownerRights;
    ASSERT_TRUE(CreateWellKnownSid(WinCreatorOwnerRightsSid, nullptr, ownerRights, &n));
    EXPECT_TRUE(EqualSid(owner, admins));
    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl);
    ASSERT_EQ(dacl->AceCount, 3);
    struct want {
        PSID sid;
        ACCESS_MASK mask;
    };
    const want wants[] = {{system, FILE_ALL_ACCESS}, {admins, FILE_ALL_ACCESS}, {ownerRights, READ_CONTROL}};
    for (DWORD i = 0; i < 3; ++i) {
        void* raw = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &raw));
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
        EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << i;
        EXPECT_EQ(ace->Mask, wants[i].mask) << i;
        EXPECT_TRUE(EqualSid(&ace->SidStart, wants[i].sid)) << i;
    }
    LocalFree(sd);
}

TEST(RuntimeShellWindows, MissingTargetFails) {
    const fs::path missing = fs::temp_directory_path() / "vuro-no-existe-jamas" / "nada.txt";
    base::Error err = shellOpen(nullptr, base::pathText(missing));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with("abrir destino: codigo=")) << err.text();
}

// --- dialogs -----------------------------------------------------------------------

// The visible task dialog of this process, or null.
HWND findDialog() {
    struct search {
        HWND found = nullptr;
    } s;
    EnumWindows(
        [](HWND h, LPARAM lp) -> BOOL {
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            wchar_t title[64] = {};
            GetWindowTextW(h, title, 64);
            if (pid == GetCurrentProcessId() && IsWindowVisible(h) && std::wstring(title) == L"Vuro Orvel") {
                reinterpret_cast<search*>(lp)->found = h;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

HWND waitForDialog() {
    for (int i = 0; i < 400; ++i) {
        if (HWND h = findDialog()) return h;
        Sleep(25);
    }
    return nullptr;
}

struct childInfo {
    HWND hwnd;
    std::wstring cls;
    std::wstring text;
    LONG style;
};

std::vector<childInfo> children(HWND dialog) {
    std::vector<childInfo> out;
    EnumChildWindows(
        dialog,
        [](HWND h, LPARAM lp) -> BOOL {
            wchar_t cls[64] = {};
            GetClassNameW(h, cls, 64);
            wchar_t text[256] = {};
            GetWindowTextW(h, text, 256);
            reinterpret_cast<std::vector<childInfo>*>(lp)->push_back({h, cls, text, GetWindowLongW(h, GWL_STYLE)});
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// Presses the button showing text (as a player's click would).
bool press(HWND dialog, const std::wstring& text) {
    for (const childInfo& c : children(dialog)) {
        if (c.text.find(text) == 0) {
            PostMessageW(c.hwnd, BM_CLICK, 0, 0);
            return true;
        }
    }
    return false;
}

bool hasText(HWND dialog, const std::wstring& text) {
    for (const childInfo& c : children(dialog)) {
        if (c.text.find(text) != std::wstring::npos) return true;
    }
    return false;
}

TEST(RuntimeDialogWindows, Configurations) {
    const taskDialogConfig p = progressDialogConfig(nullptr);
    EXPECT_EQ(p.flags, 0xC08u);
    EXPECT_EQ(p.flags, static_cast<std::uint32_t>(TDF_ALLOW_DIALOG_CANCELLATION | TDF_SHOW_MARQUEE_PROGRESS_BAR |
                                                  TDF_CALLBACK_TIMER));
    EXPECT_EQ(p.width, 290u);
    EXPECT_EQ(p.defaultButton, 0);
    ASSERT_EQ(p.buttons.size(), 1u);
    EXPECT_EQ(p.buttons[0].id, 100);
    EXPECT_EQ(p.buttons[0].text, u"Cancelar");
    const taskDialogConfig f = failureDialogConfig(nullptr, "texto");
    EXPECT_EQ(f.flags, static_cast<std::uint32_t>(TDF_ALLOW_DIALOG_CANCELLATION | TDF_USE_COMMAND_LINKS));
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.defaultButton, 100);
    EXPECT_EQ(f.content, "texto");
    EXPECT_EQ(f.instruction, "No se pudo instalar Microsoft Edge WebView2");
    ASSERT_EQ(f.buttons.size(), 3u);
    EXPECT_EQ(f.buttons[0].id, 100);
    EXPECT_EQ(f.buttons[1].id, 101);
    EXPECT_EQ(f.buttons[1].text, u"Abrir p\u00e1gina oficial de Microsoft");
    EXPECT_EQ(f.buttons[2].id, IDCANCEL);
}

TEST(RuntimeDialogWindows, ProgressShowsMarqueeAndTakesTheResultOnItsTimer) {
    std::atomic<bool> release{false};
    std::atomic<bool> sawMarquee{false}, sawTexts{false};
    std::thread player([&] {
        HWND d = waitForDialog();
        if (d) {
            for (int i = 0; i < 200 && !sawMarquee; ++i) {
                for (const childInfo& c : children(d)) {
                    if (c.cls == L"msctls_progress32" && (c.style & PBS_MARQUEE)) sawMarquee = true;
                }
                if (!sawMarquee) Sleep(25);
            }
            sawTexts = hasText(d, L"Instalando un componente de Windows necesario...") &&
                       hasText(d, L"Microsoft Edge WebView2") && hasText(d, L"Cancelar");
        }
        release = true;
    });
    auto r = runtimeProgress(nullptr, [&](const base::Context&) -> base::Result<base::Path> {
        while (!release) Sleep(10);
        return base::Path(L"C:\\rt\\EmbeddedBrowserWebView.dll");
    });
    player.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, base::Path(L"C:\\rt\\EmbeddedBrowserWebView.dll"));
    EXPECT_TRUE(sawMarquee);
    EXPECT_TRUE(sawTexts);
    EXPECT_EQ(findDialog(), nullptr);
}

TEST(RuntimeDialogWindows, ProgressPassesTheWorksError) {
    const base::Error failed = base::Error::make("fallo de prueba");
    auto r =
        runtimeProgress(nullptr, [&](const base::Context&) -> base::Result<base::Path> { return base::fail(failed); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().sameAs(failed));
}

TEST(RuntimeDialogWindows, CancelStopsTheWorkAndWaitsForIt) {
    std::atomic<bool> workEnded{false};
    std::thread player([] {
        HWND d = waitForDialog();
        if (d) press(d, L"Cancelar");
    });
    auto r = runtimeProgress(nullptr, [&](const base::Context& ctx) -> base::Result<base::Path> {
        ctx.wait();
        Sleep(100);  // the dialog code must wait for this
        workEnded = true;
        return base::fail(ctx.err());
    });
    player.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::errCanceled));
    EXPECT_TRUE(workEnded);
}

TEST(RuntimeDialogWindows, FailureDialogButtons) {
    struct Case {
        const wchar_t* button;  // nullptr: Esc
        int want;
    };
    const Case cases[] = {
        {L"Reintentar", 100},
        {L"Abrir p\u00e1gina oficial de Microsoft", 101},
        {L"Cerrar", IDCANCEL},
        {nullptr, IDCANCEL},
    };
    for (const Case& c : cases) {
        std::atomic<bool> allShown{false};
        std::thread player([&] {
            HWND d = waitForDialog();
            if (!d) return;
            allShown = hasText(d, L"Reintentar") && hasText(d, L"Abrir p\u00e1gina oficial de Microsoft") &&
                       hasText(d, L"Cerrar") && hasText(d, L"el contenido del error") &&
                       hasText(d, L"No se pudo instalar Microsoft Edge WebView2");
            if (c.button) {
                press(d, c.button);
            } else {
                PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
            }
        });
        auto r = taskDialog(failureDialogConfig(nullptr, "el contenido del error"));
        player.join();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.want);
        EXPECT_TRUE(allShown);
    }
}

// Cancelling the installation from the dialog while the stand-in installer
// runs: the process is killed and the download folder is gone.
TEST(RuntimeDialogWindows, CancelDuringTheInstaller) {
    ASSERT_TRUE(fs::exists(fakeGame()));
    fs::path used;
    runtimeInstaller inst;
    inst.detect = [] { return base::Path(); };
    inst.elevated = [] { return base::Result<bool>(false); };
    inst.secureTemp = [] { return base::Result<base::Path>(base::fail(base::Error::make("no"))); };
    inst.download = [&used](const base::Context&, const base::Path& file) {
        used = file.parent_path();
        fs::copy_file(fakeGame(), file);
        std::ofstream(file.parent_path() / "fake_plan.txt") << "hold=1\n";
        return base::Error();
    };
    inst.verify = [](const base::Path&) { return base::Error(); };
    inst.run = runEvergreen;
    std::atomic<DWORD> pid{0};
    std::thread player([&] {
        HWND d = waitForDialog();
        for (int i = 0; i < 400 && pid == 0; ++i) {
            if (!used.empty()) {
                std::ifstream in(used / "fake_record.txt");
                pid = recordedPid(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
            }
            if (pid == 0) Sleep(25);
        }
        if (d) press(d, L"Cancelar");
    });
    auto r = runtimeProgress(nullptr, [&](const base::Context& ctx) { return inst.install(ctx); });
    player.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::errCanceled)) << r.error().text();
    ASSERT_NE(pid.load(), 0u);
    EXPECT_TRUE(processEnded(pid));
    EXPECT_FALSE(fs::exists(used));  // removal worked: the process no longer held its file
}

// Cancelling during a download from a loopback server that never finishes.
TEST(RuntimeDialogWindows, CancelDuringTheDownload) {
    using orvelplan::testsupport::Conn;
    using orvelplan::testsupport::HttpRequest;
    orvelplan::testsupport::TestCA ca("CA de la descarga");
    const orvelplan::testsupport::Identity id = ca.issue("DNS:go.vendor.test");
    orvelplan::testsupport::TempFile caFile("vuro-rtw-ca", ca.pem());
    std::atomic<bool> started{false};
    orvelplan::testsupport::ServerOptions so;
    so.ip = "127.0.67.3";
    orvelplan::testsupport::TlsServer server(
        id,
        [&](Conn& c) {
            HttpRequest req;
            if (!c.readRequest(req)) return;
            c.write("HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\nMZ");
            started = true;
            while (c.pause(20)) {
            }
        },
        so);
    evergreenDownloadTarget t;
    t.url = "https://go.vendor.test/fwlink";
    t.domain = "vendor.test";
    t.caFile = caFile.path();
    t.testConnectTo = {"go.vendor.test:443:127.0.67.3:" + std::to_string(server.port())};

    fs::path used;
    runtimeInstaller inst;
    inst.detect = [] { return base::Path(); };
    inst.elevated = [] { return base::Result<bool>(false); };
    inst.secureTemp = [] { return base::Result<base::Path>(base::fail(base::Error::make("no"))); };
    inst.download = [&](const base::Context& ctx, const base::Path& file) {
        used = file.parent_path();
        return downloadEvergreenFrom(ctx, file, t);
    };
    inst.verify = [](const base::Path&) { return base::Error(); };
    inst.run = [](const base::Context&, const base::Path&, bool) { return base::Error(); };
    std::thread player([&] {
        HWND d = waitForDialog();
        for (int i = 0; i < 400 && !started; ++i) Sleep(25);
        if (d) press(d, L"Cancelar");
    });
    auto r = runtimeProgress(nullptr, [&](const base::Context& ctx) { return inst.install(ctx); });
    player.join();
    server.stop();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::errCanceled)) << r.error().text();
    ASSERT_FALSE(used.empty());
    EXPECT_FALSE(fs::exists(used));
}

}  // namespace
}  // namespace launcher
