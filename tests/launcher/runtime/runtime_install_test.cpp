#include "launcher/runtime/runtime_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/shared_errors.h"
#include "orvelplan/net/url.h"
#include "tests/launcher/log_capture.h"
#include "tests/orvelplan/tls_server.h"

namespace launcher {
namespace {

using evergreenRoot = evergreenLocation::Root;

const std::string kVersionKey = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string kLocationKey = "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Registry values of a location, keyed by (root, 32-bit view).
struct fakeRegistry {
    struct values {
        std::string pv;
        std::string location;
    };
    std::map<std::pair<evergreenRoot, bool>, values> at;
    std::vector<std::string> reads;  // "root/view key value" in order

    registryReader reader() {
        return [this](const evergreenLocation& w, std::string_view key, std::string_view value) {
            reads.push_back(std::string(w.root == evergreenRoot::localMachine ? "HKLM" : "HKCU") +
                            (w.view32 ? "/32 " : "/def ") + std::string(value));
            auto it = at.find({w.root, w.view32});
            if (it == at.end()) return std::string();
            if (key == kVersionKey && value == "pv") return it->second.pv;
            if (key == kLocationKey && value == "EBWebView") return it->second.location;
            return std::string();
        };
    }
};

// An absolute path on this platform from a POSIX-looking one ("C:" in front
// on Windows), with the platform's separators.
// drive keeps the text as written; abs also cleans it.
std::string drive(std::string_view p) {
#ifdef _WIN32
    if (p.starts_with("/")) return "C:" + std::string(p);
#endif
    return std::string(p);
}

std::string abs(std::string_view p) {
    if (!p.starts_with("/")) return std::string(p);
    return base::pathText(base::cleanPath(base::pathFromText(drive(p))));
}

std::vector<evergreenLocation> locations() {
    return {
        {evergreenRoot::localMachine, true, base::pathFromText(abs("/pf86"))},
        {evergreenRoot::currentUser, false, base::pathFromText(abs("/lad"))},
        {evergreenRoot::currentUser, true, ""},
    };
}

fileCheck filesAt(std::set<std::string> files) {
    std::set<std::string> clean;
    for (const std::string& f : files) clean.insert(abs(f));
    return
        [clean = std::move(clean)](const base::Path& p) { return clean.count(base::pathText(base::cleanPath(p))) > 0; };
}

TEST(EvergreenVersion, Pattern) {
    struct Case {
        const char* version;
        bool ok;
    };
    const Case cases[] = {
        {"120.0.2210.91", true}, {"1.0.0.0", true},       {"0.0.0.0", false},   {"0.1.2.3", false},
        {"01.2.3.4", false},     {"1.2.3", false},        {"1.2.3.4.5", false}, {"1.2.3.", false},
        {"1..3.4", false},       {"1.2.3.4 ", false},     {"", false},          {"a.2.3.4", false},
        {"1.2.3.-4", false},     {"120.00.0000.1", true},
    };
    for (const Case& c : cases) EXPECT_EQ(evergreenVersionValid(c.version), c.ok) << c.version;
}

TEST(FindEvergreen, Cases) {
    const std::string dllTail = "/EBWebView/x64/EmbeddedBrowserWebView.dll";
    struct Case {
        const char* name;
        std::map<std::pair<evergreenRoot, bool>, fakeRegistry::values> reg;
        std::set<std::string> files;
        std::string want;
    };
    const auto hklm32 = std::make_pair(evergreenRoot::localMachine, true);
    const auto hkcu = std::make_pair(evergreenRoot::currentUser, false);
    const auto hkcu32 = std::make_pair(evergreenRoot::currentUser, true);
    const std::vector<Case> cases = {
        {"machine location",
         {{hklm32, {"120.0.1.2", "/rt/120.0.1.2"}}},
         {"/rt/120.0.1.2" + dllTail},
         "/rt/120.0.1.2" + dllTail},
        {"four zeros is an uninstalled runtime", {{hklm32, {"0.0.0.0", "/rt/0.0.0.0"}}}, {"/rt/0.0.0.0" + dllTail}, ""},
        {"relative location ignored", {{hklm32, {"1.2.3.4", "rt/1.2.3.4"}}}, {"rt/1.2.3.4" + dllTail}, ""},
        {"last folder not the version", {{hklm32, {"1.2.3.4", "/rt/1.2.3.5"}}}, {"/rt/1.2.3.5" + dllTail}, ""},
        {"last folder after clean-up",
         {{hklm32, {"1.2.3.4", "/rt/x/../1.2.3.4/"}}},
         {"/rt/1.2.3.4" + dllTail},
         "/rt/1.2.3.4" + dllTail},
        {"library missing", {{hklm32, {"1.2.3.4", "/rt/1.2.3.4"}}}, {}, ""},
        {"second candidate: the default layout under the base folder",
         {{hklm32, {"1.2.3.4", "/elsewhere/9.9.9.9"}}},
         {"/pf86/Microsoft/EdgeWebView/Application/1.2.3.4" + dllTail},
         "/pf86/Microsoft/EdgeWebView/Application/1.2.3.4" + dllTail},
        {"second candidate without a location value",
         {{hkcu, {"2.0.0.1", ""}}},
         {"/lad/Microsoft/EdgeWebView/Application/2.0.0.1" + dllTail},
         "/lad/Microsoft/EdgeWebView/Application/2.0.0.1" + dllTail},
        {"the first candidate wins",
         {{hklm32, {"1.2.3.4", "/rt/1.2.3.4"}}},
         {"/rt/1.2.3.4" + dllTail, "/pf86/Microsoft/EdgeWebView/Application/1.2.3.4" + dllTail},
         "/rt/1.2.3.4" + dllTail},
        {"user's 32-bit view has no base folder",
         {{hkcu32, {"3.0.0.1", ""}}},
         {"/lad/Microsoft/EdgeWebView/Application/3.0.0.1" + dllTail},
         ""},
        {"user's 32-bit view by location",
         {{hkcu32, {"3.0.0.1", "/u/3.0.0.1"}}},
         {"/u/3.0.0.1" + dllTail},
         "/u/3.0.0.1" + dllTail},
        {"machine first",
         {{hklm32, {"1.0.0.1", "/m/1.0.0.1"}}, {hkcu, {"2.0.0.1", "/u/2.0.0.1"}}},
         {"/m/1.0.0.1" + dllTail, "/u/2.0.0.1" + dllTail},
         "/m/1.0.0.1" + dllTail},
        {"a broken machine entry falls through to the user's",
         {{hklm32, {"0.0.0.0", "/m/0.0.0.0"}}, {hkcu, {"2.0.0.1", "/u/2.0.0.1"}}},
         {"/m/0.0.0.0" + dllTail, "/u/2.0.0.1" + dllTail},
         "/u/2.0.0.1" + dllTail},
        // Only the 32-bit machine view is searched: a default-view machine
        // entry is not one of the locations.
        {"machine default view not searched",
         {{std::make_pair(evergreenRoot::localMachine, false), {"1.0.0.1", "/m/1.0.0.1"}}},
         {"/m/1.0.0.1" + dllTail},
         ""},
    };
    for (const Case& c : cases) {
        fakeRegistry reg;
        for (auto [where, values] : c.reg) {
            values.location = drive(values.location);
            reg.at[where] = values;
        }
        const base::Path found = findEvergreen(locations(), reg.reader(), filesAt(c.files));
        EXPECT_EQ(found.empty() ? std::string() : base::pathText(base::cleanPath(found)), abs(c.want)) << c.name;
    }
}

TEST(FindEvergreen, ReadsLocationsInOrder) {
    fakeRegistry reg;
    reg.at[{evergreenRoot::currentUser, false}] = {"1.2.3.4", "/x/1.2.3.4"};
    EXPECT_TRUE(findEvergreen(locations(), reg.reader(), filesAt({})).empty());
    // The location value is read only where the version is valid.
    EXPECT_EQ(reg.reads, (std::vector<std::string>{"HKLM/32 pv", "HKCU/def pv", "HKCU/def EBWebView", "HKCU/32 pv"}));
}

// --- install ---------------------------------------------------------------

struct scripted {
    std::vector<std::string> calls;
    int detections = 0;
    std::string foundAt = "";  // what detect returns from the second call on
    std::string foundFirst = "";
    base::Result<bool> elevated = false;
    base::Error tempErr;
    base::Error downloadErr, verifyErr, runErr, removeErr;
    base::Path folder;
    bool runSawElevated = false;
    bool cancelDuringRun = false;
    base::CancelScope* scope = nullptr;
    bool fileExisted = false;

    runtimeInstaller make(const base::Path& root) {
        folder = root / "VuroWebView2-prueba";
        runtimeInstaller r;
        r.detect = [this] {
            calls.push_back("detect");
            return base::Path(detections++ == 0 ? foundFirst : foundAt);
        };
        r.elevated = [this] {
            calls.push_back("elevated");
            return elevated;
        };
        auto makeFolder = [this](const char* name) {
            return [this, name]() -> base::Result<base::Path> {
                calls.push_back(name);
                if (tempErr) return base::fail(tempErr);
                std::filesystem::create_directories(folder);
                return folder;
            };
        };
        r.secureTemp = makeFolder("secureTemp");
        r.userTemp = makeFolder("userTemp");
        r.download = [this](const base::Context&, const base::Path& file) {
            calls.push_back("download " + base::pathText(file.filename()));
            EXPECT_EQ(file.parent_path(), folder);
            std::ofstream(file) << "MZ";
            return downloadErr;
        };
        r.verify = [this](const base::Path& file) {
            calls.push_back("verify");
            fileExisted = std::filesystem::exists(file);
            return verifyErr;
        };
        r.run = [this](const base::Context& ctx, const base::Path&, bool el) {
            calls.push_back("run");
            runSawElevated = el;
            if (cancelDuringRun) {
                scope->cancel();
                return ctx.err();
            }
            return runErr;
        };
        if (removeErr) {
            r.removeFolder = [this](const base::Path& f) {
                std::filesystem::remove_all(f);
                return removeErr;
            };
        }
        return r;
    }
};

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("vuro-rt-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        sink = std::make_shared<logtest::MemorySink>();
        base::logger().setSink(sink);
    }
    void TearDown() override {
        base::logger().setSink(nullptr);
        std::filesystem::remove_all(root);
    }
    base::Path root;
    std::shared_ptr<logtest::MemorySink> sink;
};

TEST_F(InstallTest, AlreadyInstalledDoesNothingElse) {
    scripted s;
    s.foundFirst = "/rt/x.dll";
    auto r = s.make(root).install(base::Context::background());
    ASSERT_TRUE(r);
    EXPECT_EQ(base::pathText(*r), "/rt/x.dll");
    EXPECT_EQ(s.calls, std::vector<std::string>{"detect"});
    EXPECT_TRUE(sink->messages().empty());
}

TEST_F(InstallTest, SuccessForTheUserRemovesTheFolder) {
    scripted s;
    s.foundAt = "/rt/1.2.3.4/EBWebView/x64/EmbeddedBrowserWebView.dll";
    auto r = s.make(root).install(base::Context::background());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(base::pathText(*r), s.foundAt);
    EXPECT_EQ(s.calls,
              (std::vector<std::string>{"detect", "elevated", "userTemp", "download MicrosoftEdgeWebview2Setup.exe",
                                        "verify", "run", "detect"}));
    EXPECT_TRUE(s.fileExisted);
    EXPECT_FALSE(s.runSawElevated);
    EXPECT_FALSE(std::filesystem::exists(s.folder));
    EXPECT_EQ(sink->messages(), (std::vector<std::string>{"webview2 alcance=usuario", "webview2 fase=descarga",
                                                          "webview2 fase=firma", "webview2 fase=instalacion",
                                                          "webview2 fase=redeteccion", "webview2 instalacion=ok"}));
}

TEST_F(InstallTest, ElevatedUsesTheProtectedFolder) {
    scripted s;
    s.elevated = true;
    s.foundAt = "/rt/x.dll";
    auto r = s.make(root).install(base::Context::background());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(s.calls[2], "secureTemp");
    EXPECT_TRUE(s.runSawElevated);
    EXPECT_EQ(sink->messages().at(0), "webview2 alcance=maquina");
    EXPECT_FALSE(std::filesystem::exists(s.folder));
}

TEST_F(InstallTest, EachPhaseFailureHasItsTextAndLogLine) {
    struct Case {
        const char* phase;
        std::string text;
        int failing;  // 0 download, 1 verify, 2 run
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"descarga",
         "No se pudo descargar el instalador de Microsoft. Revisa tu conexión a internet.",
         0,
         {"detect", "elevated", "userTemp", "download MicrosoftEdgeWebview2Setup.exe"}},
        {"firma",
         "La firma del instalador de Microsoft no se pudo verificar.",
         1,
         {"detect", "elevated", "userTemp", "download MicrosoftEdgeWebview2Setup.exe", "verify"}},
        {"instalacion",
         "El instalador de Microsoft no pudo completar la instalación.",
         2,
         {"detect", "elevated", "userTemp", "download MicrosoftEdgeWebview2Setup.exe", "verify", "run"}},
    };
    for (const Case& c : cases) {
        sink->clear();
        scripted s;
        s.foundAt = "/rt/x.dll";
        const base::Error cause = base::Error::make("causa secreta");
        if (c.failing == 0) s.downloadErr = cause;
        if (c.failing == 1) s.verifyErr = cause;
        if (c.failing == 2) s.runErr = cause;
        auto r = s.make(root).install(base::Context::background());
        ASSERT_FALSE(r) << c.phase;
        EXPECT_EQ(r.error().text(), c.text) << c.phase;
        EXPECT_FALSE(r.error().is(cause)) << c.phase;  // the cause stays in the log's business
        EXPECT_EQ(s.calls, c.calls) << c.phase;
        EXPECT_FALSE(std::filesystem::exists(s.folder)) << c.phase;
        const auto lines = sink->messages();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("webview2 fase=") + c.phase + " resultado=error detalle=\"causa secreta\"")
            << c.phase;
        EXPECT_EQ(lines[lines.size() - 2], std::string("webview2 fase=") + c.phase) << c.phase;
    }
}

// The causes the installer's steps report reach the log beside the player's
// text, with the profile's paths redacted.
TEST_F(InstallTest, EachPhaseCauseReachesTheLog) {
    const std::string profile = "C:\\Users\\Ana\\AppData\\Local";
    const std::string savedLocal = base::getEnv("LOCALAPPDATA");
    base::setEnv("LOCALAPPDATA", profile);
    struct Case {
        int failing;  // 0 download, 1 verify, 2 run
        std::string cause;
        std::string line;
    };
    const std::vector<Case> cases = {
        {0, "redireccion del instalador rechazada",
         "webview2 fase=descarga resultado=error detalle=\"redireccion del instalador rechazada\""},
        {0, "descarga HTTP=404", "webview2 fase=descarga resultado=error detalle=\"descarga HTTP=404\""},
        {0, "tamano del instalador fuera de limite",
         "webview2 fase=descarga resultado=error detalle=\"tamano del instalador fuera de limite\""},
        {1, "firmante distinto de Microsoft Corporation",
         "webview2 fase=firma resultado=error detalle=\"firmante distinto de Microsoft Corporation\""},
        {1, "Authenticode no confiable", "webview2 fase=firma resultado=error detalle=\"Authenticode no confiable\""},
        {2, "CreateProcessW " + profile + "\\Temp\\VuroWebView2-1a\\MicrosoftEdgeWebview2Setup.exe: acceso denegado",
         "webview2 fase=instalacion resultado=error detalle=\"CreateProcessW "
         "<perfil>\\Temp\\VuroWebView2-1a\\MicrosoftEdgeWebview2Setup.exe: acceso denegado\""},
        {2, "webview2 instalador_salida=1603",
         "webview2 fase=instalacion resultado=error detalle=\"webview2 instalador_salida=1603\""},
    };
    for (const Case& c : cases) {
        sink->clear();
        scripted s;
        const base::Error cause = base::Error::make(c.cause);
        if (c.failing == 0) s.downloadErr = cause;
        if (c.failing == 1) s.verifyErr = cause;
        if (c.failing == 2) s.runErr = cause;
        auto r = s.make(root).install(base::Context::background());
        ASSERT_FALSE(r) << c.cause;
        EXPECT_EQ(r.error().text().find(c.cause), std::string::npos) << c.cause;
        const auto lines = sink->messages();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.cause << "\n" << sink->text();
    }
    base::setEnv("LOCALAPPDATA", savedLocal);
}

TEST_F(InstallTest, PreparationFailures) {
    {
        scripted s;
        s.elevated = base::fail(base::Error::make("token ilegible"));
        auto r = s.make(root).install(base::Context::background());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "No se pudo preparar la descarga.");
        EXPECT_EQ(sink->messages(),
                  std::vector<std::string>{"webview2 fase=preparacion resultado=error detalle=\"token ilegible\""});
        EXPECT_EQ(s.calls, (std::vector<std::string>{"detect", "elevated"}));
    }
    for (bool elevated : {false, true}) {
        sink->clear();
        scripted s;
        s.elevated = elevated;
        s.tempErr = base::Error::make("sin carpeta");
        auto r = s.make(root).install(base::Context::background());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "No se pudo preparar la descarga.");
        EXPECT_EQ(sink->messages(),
                  (std::vector<std::string>{elevated ? "webview2 alcance=maquina" : "webview2 alcance=usuario",
                                            "webview2 fase=preparacion resultado=error detalle=\"sin carpeta\""}));
        EXPECT_EQ(s.calls.size(), 3u);
    }
}

TEST_F(InstallTest, NotShownAfterInstalling) {
    scripted s;
    auto r = s.make(root).install(base::Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Microsoft terminó la instalación, pero Windows aún no muestra el componente.");
    EXPECT_EQ(sink->messages().back(), "webview2 fase=redeteccion");
    EXPECT_FALSE(std::filesystem::exists(s.folder));
}

TEST_F(InstallTest, CancellationStillRemovesTheFolder) {
    scripted s;
    auto scope = base::withCancel(base::Context::background());
    s.scope = &scope;
    s.cancelDuringRun = true;
    auto r = s.make(root).install(scope.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "El instalador de Microsoft no pudo completar la instalación.");
    EXPECT_FALSE(std::filesystem::exists(s.folder));
}

TEST_F(InstallTest, RemovalFailureIsLogged) {
    scripted s;
    s.foundAt = "/rt/x.dll";
    s.removeErr = base::Error::make("carpeta ocupada");
    auto r = s.make(root).install(base::Context::background());
    ASSERT_TRUE(r);  // the runtime is there all the same
    EXPECT_EQ(sink->messages().back(), "webview2 limpieza=error detalle=\"carpeta ocupada\"");
}

TEST_F(InstallTest, RealUserFolderIsNewAndRemoved) {
    scripted s;
    s.foundAt = "/rt/x.dll";
    runtimeInstaller r = s.make(root);
    r.userTemp = nullptr;  // the real one
    base::Path seen;
    r.download = [&seen](const base::Context&, const base::Path& file) {
        seen = file.parent_path();
        std::ofstream(file) << "MZ";
        return base::Error();
    };
    auto got = r.install(base::Context::background());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(base::cleanPath(seen.parent_path()), base::cleanPath(std::filesystem::temp_directory_path()));
    EXPECT_TRUE(base::pathText(seen.filename()).starts_with("VuroWebView2-"));
    EXPECT_GT(base::pathText(seen.filename()).size(), std::string("VuroWebView2-").size());
    EXPECT_FALSE(std::filesystem::exists(seen));
}

// --- ensureEvergreenWith -----------------------------------------------------

struct scriptedUI {
    std::vector<base::Result<base::Path>> installs;  // one per progress call
    std::vector<base::Result<int>> presses;
    base::Error openErr;
    std::vector<std::string> calls;
    int detectCalls = 0;
    std::string foundOnDetect;  // detect result from the given call (1-based), else empty
    int foundFrom = 0;

    runtimeInstaller installer() {
        runtimeInstaller r;
        r.detect = [this] {
            ++detectCalls;
            calls.push_back("detect");
            return (foundFrom > 0 && detectCalls >= foundFrom) ? base::Path(foundOnDetect) : base::Path();
        };
        return r;
    }
    evergreenUI ui() {
        evergreenUI u;
        u.progress = [this](std::function<base::Result<base::Path>(const base::Context&)>) {
            calls.push_back("progress");
            auto r = installs.front();
            installs.erase(installs.begin());
            return r;
        };
        u.failure = [this](std::string_view content) {
            calls.push_back("failure " + std::string(content));
            auto r = presses.front();
            presses.erase(presses.begin());
            return r;
        };
        u.open = [this](std::string_view target) {
            calls.push_back("open " + std::string(target));
            return openErr;
        };
        u.message = [this](std::string_view text) { calls.push_back("message " + std::string(text)); };
        return u;
    }
};

TEST_F(InstallTest, EnsureDetected) {
    scriptedUI s;
    s.foundFrom = 1;
    s.foundOnDetect = "/rt/a.dll";
    auto r = ensureEvergreenWith(s.installer(), s.ui());
    ASSERT_TRUE(r);
    EXPECT_EQ(base::pathText(*r), "/rt/a.dll");
    EXPECT_EQ(sink->messages(), std::vector<std::string>{"webview2 runtime=detectado"});
}

TEST_F(InstallTest, EnsureInstallsUnderProgress) {
    scriptedUI s;
    s.installs.push_back(base::Path("/rt/b.dll"));
    auto r = ensureEvergreenWith(s.installer(), s.ui());
    ASSERT_TRUE(r);
    EXPECT_EQ(base::pathText(*r), "/rt/b.dll");
    EXPECT_EQ(s.calls, (std::vector<std::string>{"detect", "progress"}));
    EXPECT_EQ(sink->messages(), std::vector<std::string>{"webview2 runtime=ausente"});
}

TEST_F(InstallTest, EnsureCancellationWithoutDialog) {
    scriptedUI s;
    s.installs.push_back(base::fail(base::errorf("descarga: %w", base::errCanceled)));
    auto r = ensureEvergreenWith(s.installer(), s.ui());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::errCanceled));
    EXPECT_EQ(s.calls, (std::vector<std::string>{"detect", "progress"}));
}

TEST_F(InstallTest, EnsureRetryOfficialPageAndClose) {
    const std::string notShown(kNotShownText);
    scriptedUI s;
    s.installs.push_back(base::fail(base::Error::make(notShown)));
    s.installs.push_back(base::fail(base::Error::make("otra")));
    s.presses = {kRetryButton, kOfficialPageButton, kOfficialPageButton, kCloseButton};
    s.openErr = base::Error::make("sin navegador");
    auto r = ensureEvergreenWith(s.installer(), s.ui());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::errCanceled));
    const std::string page(kWebView2OfficialPage);
    EXPECT_EQ(s.calls, (std::vector<std::string>{
                           "detect", "progress", "failure " + notShown, "detect", "progress", "failure otra",
                           "open " + page, "message Abre esta dirección en el navegador:\r\n" + page, "failure otra",
                           "open " + page, "message Abre esta dirección en el navegador:\r\n" + page, "failure otra"}));
    const auto lines = sink->messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "webview2 pagina_oficial=error detalle=\"sin navegador\""), 2);
}

TEST_F(InstallTest, EnsureRetryFindsTheRuntime) {
    scriptedUI s;
    s.installs.push_back(base::fail(base::Error::make(std::string(kNotShownText))));
    s.presses = {kRetryButton};
    s.foundFrom = 2;
    s.foundOnDetect = "/rt/c.dll";
    auto r = ensureEvergreenWith(s.installer(), s.ui());
    ASSERT_TRUE(r);
    EXPECT_EQ(base::pathText(*r), "/rt/c.dll");
}

TEST_F(InstallTest, EnsureOfficialPageOpenedAndDialogFailure) {
    scriptedUI s;
    s.installs.push_back(base::fail(base::Error::make("x")));
    const base::Error dialogErr = base::Error::make("dialogo roto");
    s.presses = {kOfficialPageButton, base::fail(dialogErr)};
    auto r = ensureEvergreenWith(s.installer(), s.ui());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().sameAs(dialogErr));
    EXPECT_EQ(s.calls, (std::vector<std::string>{"detect", "progress", "failure x",
                                                 "open " + std::string(kWebView2OfficialPage), "failure x"}));
}

// --- redirect rule -----------------------------------------------------------

TEST(EvergreenRedirect, Rule) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://microsoft.com/x", true},
        {"https://go.microsoft.com/fwlink", true},
        {"https://msedge.sf.dl.delivery.mp.MICROSOFT.com/a.exe", true},
        {"http://go.microsoft.com/x", false},
        {"https://go.microsoft.com:443/x", false},
        {"https://go.microsoft.com:8443/x", false},
        {"https://u@go.microsoft.com/x", false},
        {"https://@go.microsoft.com/x", false},
        {"https://evilmicrosoft.com/x", false},
        {"https://microsoft.com.evil.example/x", false},
        {"https://example.com/microsoft.com", false},
        {"ftp://go.microsoft.com/x", false},
    };
    for (const Case& c : cases) {
        auto u = orvelplan::parseURL(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(evergreenRedirectAllowed(*u, kMicrosoftDomain), c.ok) << c.url;
    }
}

// --- downloadEvergreen against loopback servers ------------------------------

using orvelplan::testsupport::Conn;
using orvelplan::testsupport::HttpRequest;
using orvelplan::testsupport::Identity;
using orvelplan::testsupport::TestCA;
using orvelplan::testsupport::TlsServer;

struct PKI {
    TestCA ca{"CA del instalador"};
    Identity vendor = ca.issue("DNS:vendor.test,DNS:go.vendor.test,DNS:cdn.vendor.test");
    Identity elsewhere = ca.issue("DNS:evil.example,DNS:cdn.vendor.test");
    orvelplan::testsupport::TempFile caFile{"vuro-rt-ca", ca.pem()};
};

PKI& pki() {
    static PKI p;
    return p;
}

// Answers each request through route; counts requests.
class Server {
public:
    using Route = std::function<bool(Conn&, const HttpRequest&)>;  // false: close the connection
    Server(const Identity& id, const char* ip, Route route)
        : route_(std::move(route)),
          server_(
              id, [this](Conn& c) { serve(c); }, serverAt(ip)) {}
    std::uint16_t port() const { return server_.port(); }
    int requests() const { return requests_.load(); }
    int accepted() const { return server_.accepted(); }

private:
    static orvelplan::testsupport::ServerOptions serverAt(const char* ip) {
        orvelplan::testsupport::ServerOptions o;
        o.ip = ip;
        return o;
    }
    void serve(Conn& c) {
        HttpRequest req;
        while (c.readRequest(req)) {
            ++requests_;
            if (!route_(c, req)) return;
        }
    }
    Route route_;
    std::atomic<int> requests_{0};
    TlsServer server_;
};

std::string head(int status, std::string_view extra) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra) + "\r\n";
}

class DownloadTest : public InstallTest {
protected:
    evergreenDownloadTarget target(const Server& vendor, const Server& elsewhere, std::string path = "/fwlink") {
        evergreenDownloadTarget t;
        t.url = "https://go.vendor.test" + path;
        t.domain = "vendor.test";
        t.caFile = pki().caFile.path();
        const std::string v = ":127.0.67.1:" + std::to_string(vendor.port());
        t.testConnectTo = {"go.vendor.test:443" + v, "cdn.vendor.test:443" + v, "vendor.test:443" + v,
                           "::127.0.67.2:" + std::to_string(elsewhere.port())};
        return t;
    }
    base::Path file() const { return root / "MicrosoftEdgeWebview2Setup.exe"; }
};

// "/size/<n>": n bytes with their length; "/nolen/<n>": n bytes, then the
// connection closes; "/redirect/<location>": a 302 there; "/chain/<k>":
// redirects on and on. False: the connection is to be closed.
bool route(Conn& c, const HttpRequest& req) {
    const std::string& t = req.target;
    if (t.starts_with("/size/")) {
        const std::size_t n = std::stoul(t.substr(6));
        c.write(head(200, "Content-Length: " + std::to_string(n) + "\r\n") + std::string(n, 'M'));
    } else if (t.starts_with("/nolen/")) {
        const std::size_t n = std::stoul(t.substr(7));
        c.write(head(200, "Connection: close\r\n") + std::string(n, 'M'));
        return false;
    } else if (t.starts_with("/redirect/")) {
        c.write(head(302, "Location: " + t.substr(10) + "\r\nContent-Length: 0\r\n"));
    } else if (t.starts_with("/chain/")) {
        const int k = std::stoi(t.substr(7));
        c.write(head(302, "Location: /chain/" + std::to_string(k + 1) + "\r\nContent-Length: 0\r\n"));
    } else if (t == "/missing") {
        c.write(head(404, "Content-Length: 0\r\n"));
    } else if (t == "/slow") {
        c.write(head(200, "Content-Length: 1000\r\n") + "MZ");
        while (c.pause(20)) {
        }
        return false;
    }
    return true;
}

TEST_F(DownloadTest, Sizes) {
    Server vendor(pki().vendor, "127.0.67.1", route);
    Server elsewhere(pki().elsewhere, "127.0.67.2", route);
    struct Case {
        std::string path;
        std::string err;  // empty: accepted
        std::uint64_t bytes;
    };
    const std::vector<Case> cases = {
        {"/size/12582912", "", 12582912},
        {"/size/12582913", "descarga HTTP=200", 0},
        {"/size/0", "tamano del instalador fuera de limite", 0},
        {"/size/1", "", 1},
        {"/nolen/12582912", "", 12582912},
        {"/nolen/12582913", "tamano del instalador fuera de limite", 0},
        {"/nolen/0", "tamano del instalador fuera de limite", 0},
        {"/missing", "descarga HTTP=404", 0},
    };
    for (const Case& c : cases) {
        sink->clear();
        std::filesystem::remove(file());
        base::Error err = downloadEvergreenFrom(base::Context::background(), file(), target(vendor, elsewhere, c.path));
        if (c.err.empty()) {
            ASSERT_FALSE(err) << c.path << ": " << err.text();
            EXPECT_EQ(std::filesystem::file_size(file()), c.bytes) << c.path;
            EXPECT_EQ(sink->messages(), std::vector<std::string>{"webview2 descarga_bytes=" + std::to_string(c.bytes)})
                << c.path;
        } else {
            ASSERT_TRUE(err) << c.path;
            EXPECT_EQ(err.text(), c.err) << c.path;
            EXPECT_TRUE(sink->messages().empty()) << c.path;
            if (std::filesystem::exists(file())) {
                EXPECT_LE(std::filesystem::file_size(file()), 12582913u) << c.path;
            }
        }
    }
    EXPECT_EQ(elsewhere.accepted(), 0);
}

TEST_F(DownloadTest, Redirects) {
    Server vendor(pki().vendor, "127.0.67.1", route);
    Server elsewhere(pki().elsewhere, "127.0.67.2", route);
    struct Case {
        std::string path;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"/redirect/https://cdn.vendor.test/size/5", true},
        {"/redirect/https://vendor.test/size/6", true},
        {"/redirect/https://evil.example/size/5", false},
        {"/redirect/http://cdn.vendor.test/size/5", false},
        {"/redirect/https://cdn.vendor.test:443/size/5", false},
        {"/redirect/https://u@cdn.vendor.test/size/5", false},
        {"/chain/2", false},  // never ends: the ninth request is refused
    };
    for (const Case& c : cases) {
        std::filesystem::remove(file());
        const int before = vendor.requests();
        base::Error err = downloadEvergreenFrom(base::Context::background(), file(), target(vendor, elsewhere, c.path));
        if (c.ok) {
            EXPECT_FALSE(err) << c.path << ": " << err.text();
        } else {
            ASSERT_TRUE(err) << c.path;
            EXPECT_EQ(err.text(), "redireccion del instalador rechazada") << c.path;
            EXPECT_FALSE(std::filesystem::exists(file())) << c.path;
        }
        if (c.path.starts_with("/chain/")) {
            EXPECT_EQ(vendor.requests() - before, 8);
        }
    }
    EXPECT_EQ(elsewhere.accepted(), 0);
}

TEST_F(DownloadTest, ExistingFileNeverOverwritten) {
    Server vendor(pki().vendor, "127.0.67.1", route);
    Server elsewhere(pki().elsewhere, "127.0.67.2", route);
    std::ofstream(file()) << "antes";
    base::Error err = downloadEvergreenFrom(base::Context::background(), file(), target(vendor, elsewhere, "/size/10"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errExists)) << err.text();
    std::ifstream in(file());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "antes");
}

TEST_F(DownloadTest, CancellationMidDownload) {
    std::atomic<bool> started{false};
    Server vendor(pki().vendor, "127.0.67.1", [&](Conn& c, const HttpRequest& req) {
        started = true;
        return route(c, req);
    });
    Server elsewhere(pki().elsewhere, "127.0.67.2", route);
    auto scope = base::withCancel(base::Context::background());
    std::thread canceller([&] {
        while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        scope.cancel();
    });
    base::Error err = downloadEvergreenFrom(scope.ctx, file(), target(vendor, elsewhere, "/slow"));
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(base::errCanceled)) << err.text();
}

TEST(DownloadTargets, ShippedValuesAreMicrosofts) {
    evergreenDownloadTarget t;
    EXPECT_EQ(t.url, "https://go.microsoft.com/fwlink/p/?LinkId=2124703");
    EXPECT_EQ(t.domain, "microsoft.com");
    EXPECT_TRUE(t.caFile.empty());
    EXPECT_TRUE(t.testConnectTo.empty());
    auto u = orvelplan::parseURL(t.url);
    ASSERT_TRUE(u);
    EXPECT_TRUE(evergreenRedirectAllowed(*u, t.domain));
}

}  // namespace
}  // namespace launcher
