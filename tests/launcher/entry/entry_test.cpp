#include "launcher/entry/entry.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/shared_errors.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

using base::Error;

// Records every operation the dispatch reaches, in order.
struct Fake {
    std::vector<std::string> calls;
    bool updating = false;
    bool exeFound = true;
    std::string settings = "[orvel]\nmode=account\nservice_url=https://x\nspki_sha256=" + std::string(64, 'a') + "\n";
    bool settingsMissing = false;
    Error catalogErr, helperErr, forgetErr, verifyErr, rollbackErr, startHelperErr, launcherErr;
    std::optional<PendingCheck> pending = PendingCheck{};
    LogOpen logOpen = LogOpen::opened;
    int legacyStatus = 0;
    bool fullVerificationSeen = false;

    void add(std::string s) { calls.push_back(std::move(s)); }

    EntryOps ops() {
        EntryOps o;
        o.build = 15;
        o.updating = updating;
        o.executablePath = [this]() -> base::Result<base::Path> {
            if (!exeFound) return base::fail(Error::make("sin ruta"));
            return base::Path("juego") / "Vuro.exe";
        };
        o.readSettings = [this](const base::Path& root) -> base::Result<std::string> {
            add("leer " + base::pathText(root / "orvel.ini"));
            if (settingsMissing) return base::fail(Error::make("no existe"));
            return settings;
        };
        o.message = [this](std::string_view t) { add("mensaje " + std::string(t)); };
        o.writeStderr = [this](std::string_view t) { add("stderr " + std::string(t)); };
        o.attachConsole = [this] { add("consola"); };
        o.publicError = [](const Error& e) { return "<" + e.text() + ">"; };
        o.checkPublicationCatalog = [this](const base::Path& exe, std::string_view cat, std::string_view dir) {
            add(base::format("catalogo %s %s %s", base::pathText(exe), cat, dir));
            return catalogErr;
        };
        o.applyHelper = [this](std::string_view f, std::string_view plan, std::string_view h, bool recover) {
            add(base::format("ayudante %s [%s] %s %t", f, plan, h, recover));
            return helperErr;
        };
        o.forgetAccount = [this](const config& c) {
            add("olvidar " + c.Mode);
            return forgetErr;
        };
        o.verifyInstalledFiles = [this](const base::Path& root) {
            fullVerificationSeen = fullVerificationMode();
            add("verificar " + base::pathText(root));
            return verifyErr;
        };
        o.rollbackInstalledFiles = [this](const base::Path& root) {
            add("restaurar " + base::pathText(root));
            return rollbackErr;
        };
        o.recoverPending = [this](const base::Path&) {
            add("recuperar");
            return pending;
        };
        o.startHelper = [this](const base::Path&, std::string_view plan, std::string_view mode) {
            add(base::format("iniciar ayudante [%s] %s", plan, mode));
            return startHelperErr;
        };
        o.openLog = [this] {
            add("abrir log");
            return logOpen;
        };
        o.closeLog = [this] { add("cerrar log"); };
        o.log = [this](std::string_view l) { add("log " + std::string(l)); };
        o.legacyMain = [this] {
            add("legado");
            return legacyStatus;
        };
        o.launcherMain = [this](const base::Path& root, std::string_view token, std::int64_t minimum) {
            add(base::format("ventana %s [%s] %d", base::pathText(root), token, minimum));
            return launcherErr;
        };
        return o;
    }
};

std::vector<std::string> args(std::initializer_list<const char*> rest) {
    std::vector<std::string> a{"Vuro.exe"};
    for (const char* r : rest) a.emplace_back(r);
    return a;
}

const std::string kRoot = base::pathText(base::Path("juego"));
const std::string kSettingsPath = base::pathText(base::Path("juego") / "orvel.ini");
const std::string kExe = base::pathText(base::Path("juego") / "Vuro.exe");
const std::string kIni = base::pathText(base::Path("juego") / "orvel.ini");

struct DispatchCase {
    const char* name;
    std::vector<std::string> argv;
    std::function<void(Fake&)> setup;
    int status;
    std::vector<std::string> calls;
};

TEST(ProductionMain, Dispatch) {
    const Error boom = Error::make("fallo");
    const std::string windowCalls[] = {"abrir log", "log build=15"};
    auto window = [&](std::string token, std::string minimum) {
        return std::vector<std::string>{"recuperar", windowCalls[0], windowCalls[1],
                                        "ventana " + kRoot + " [" + token + "] " + minimum, "cerrar log"};
    };
    const std::vector<DispatchCase> cases = {
        {"no executable path", args({"--rollback"}), [](Fake& f) { f.exeFound = false; }, 0, {}},
        {"catalog check",
         args({"--check-catalog-games", "c.json", "d"}),
         nullptr,
         0,
         {"consola", "catalogo " + kExe + " c.json d"}},
        {"catalog check fails",
         args({"--check-catalog-games", "c.json", "d"}),
         [&](Fake& f) { f.catalogErr = boom; },
         1,
         {"consola", "catalogo " + kExe + " c.json d", "stderr fallo"}},
        {"catalog check with 3 args is not a command",
         args({"--check-catalog-games", "c.json"}),
         nullptr,
         0,
         {"legado"}},
        {"apply",
         args({"--apply", "C:\\j", "plan1", "123"}),
         nullptr,
         0,
         {"abrir log", "ayudante C:\\j [plan1] 123 false", "cerrar log"}},
        {"recover",
         args({"--recover", "C:\\j", "", "123"}),
         nullptr,
         0,
         {"abrir log", "ayudante C:\\j [] 123 true", "cerrar log"}},
        {"apply fails",
         args({"--apply", "C:\\j", "plan1", "123"}),
         [&](Fake& f) { f.helperErr = boom; },
         0,
         {"abrir log", "ayudante C:\\j [plan1] 123 false", "log error=helper detalle=\"fallo\"",
          "mensaje No se pudo completar la actualización. Cierra el juego y vuelve a abrir el lanzador. Si continúa, "
          "contacta al administrador.",
          "cerrar log"}},
        {"helper without a log",
         args({"--recover", "C:\\j", "", "123"}),
         [&](Fake& f) {
             f.logOpen = LogOpen::folderUnavailable;
             f.helperErr = boom;
         },
         0,
         {"abrir log", "ayudante C:\\j [] 123 true", "log error=helper detalle=\"fallo\"",
          "mensaje No se pudo completar la actualización. Cierra el juego y vuelve a abrir el lanzador. Si continúa, "
          "contacta al administrador."}},
        {"apply with two args is not a command", args({"--apply", "C:\\j", "plan1"}), nullptr, 0, {"legado"}},
        {"boot health",
         args({"--boot-health", "0123456789abcdef0123456789abcdef", "12"}),
         nullptr,
         0,
         {"abrir log", "log build=15", "ventana " + kRoot + " [0123456789abcdef0123456789abcdef] 12", "cerrar log"}},
        {"boot health bad minimum", args({"--boot-health", "tok", "x12"}), nullptr, 0, {}},
        {"boot health empty token, updating", args({"--boot-health", "", "12"}), [](Fake& f) { f.updating = true; }, 0,
         window("", "12")},
        {"boot health empty token, not updating", args({"--boot-health", "", "12"}), nullptr, 0, {"legado"}},
        {"forget", args({"--forget-account"}), nullptr, 0, {"leer " + kIni, "olvidar account"}},
        {"forget without settings",
         args({"--forget-account"}),
         [](Fake& f) { f.settingsMissing = true; },
         0,
         {"leer " + kIni, "mensaje No se pudo restablecer el acceso guardado. Contacta al administrador."}},
        {"forget with bad settings",
         args({"--forget-account"}),
         [](Fake& f) { f.settings = "[x]\n"; },
         0,
         {"leer " + kIni, "mensaje No se pudo restablecer el acceso guardado. Contacta al administrador."}},
        {"forget fails",
         args({"--forget-account"}),
         [&](Fake& f) { f.forgetErr = boom; },
         0,
         {"leer " + kIni, "olvidar account",
          "mensaje No se pudo restablecer el acceso guardado. Contacta al administrador."}},
        {"verify", args({"--verify-files"}), nullptr, 0, {"consola", "verificar " + kRoot}},
        {"verify fails",
         args({"--verify-files"}),
         [&](Fake& f) { f.verifyErr = boom; },
         1,
         {"consola", "verificar " + kRoot, "stderr fallo"}},
        {"rollback", args({"--rollback"}), nullptr, 0, {"restaurar " + kRoot}},
        {"rollback fails shows raw text",
         args({"--rollback"}),
         [&](Fake& f) { f.rollbackErr = boom; },
         0,
         {"restaurar " + kRoot, "mensaje No se pudo restaurar la version anterior.\r\nfallo"}},
        {"no argument", args({}), nullptr, 0, window("", "0")},
        {"unknown argument, not updating", args({"--grant-stdin"}), nullptr, 0, {"legado"}},
        {"legacy status passes through", args({"x"}), [](Fake& f) { f.legacyStatus = 1; }, 1, {"legado"}},
        {"unknown argument, updating", args({"--grant-stdin"}), [](Fake& f) { f.updating = true; }, 0, window("", "0")},
        {"commands are case-sensitive", args({"--ROLLBACK"}), nullptr, 0, {"legado"}},
        {"engine cannot be opened", args({}), [](Fake& f) { f.pending = std::nullopt; }, 0, window("", "0")},
        {"pending recovery fails",
         args({}),
         [&](Fake& f) {
             f.pending = PendingCheck{false, boom};
         },
         0,
         {"recuperar", "mensaje No se pudo recuperar la actualización pendiente.\r\n<fallo>"}},
        {"launcher replacement pending",
         args({}),
         [](Fake& f) {
             f.pending = PendingCheck{true, {}};
         },
         0,
         {"recuperar", "iniciar ayudante [] --recover"}},
        {"helper cannot start",
         args({}),
         [&](Fake& f) {
             f.pending = PendingCheck{true, {}};
             f.startHelperErr = boom;
         },
         0,
         {"recuperar", "iniciar ayudante [] --recover",
          "mensaje No se pudo completar la recuperación pendiente. Cierra el juego y vuelve a abrir el lanzador."}},
        {"log folder unavailable",
         args({}),
         [](Fake& f) { f.logOpen = LogOpen::folderUnavailable; },
         0,
         {"recuperar", "abrir log",
          "mensaje No se pudo guardar el registro del lanzador en este perfil de Windows. Contacta al administrador."}},
        {"log file unavailable",
         args({}),
         [](Fake& f) { f.logOpen = LogOpen::fileUnavailable; },
         0,
         {"recuperar", "abrir log"}},
        {"start-up error",
         args({}),
         [&](Fake& f) { f.launcherErr = base::errLauncherOutdated; },
         0,
         {"recuperar", "abrir log", "log build=15", "ventana " + kRoot + " [] 0",
          "log error=startup detalle=\"actualiza el lanzador para entrar\"",
          "mensaje No se pudo iniciar el lanzador.\r\n<actualiza el lanzador para entrar>", "cerrar log"}},
        {"start-up error names no path of the folder",
         args({}),
         [&](Fake& f) { f.launcherErr = base::errorf("leer %s: %w", kSettingsPath, boom); },
         0,
         {"recuperar", "abrir log", "log build=15", "ventana " + kRoot + " [] 0",
          "log error=startup detalle=\"leer <paquete>" + kSettingsPath.substr(kRoot.size()) + ": fallo\"",
          "mensaje No se pudo iniciar el lanzador.\r\n<leer " + kSettingsPath + ": fallo>", "cerrar log"}},
        {"cancellation ends silently", args({}),
         [](Fake& f) { f.launcherErr = base::errorf("traspaso: %w", base::errCanceled); }, 0, window("", "0")},
    };
    for (const auto& c : cases) {
        Fake f;
        if (c.setup) c.setup(f);
        EntryOps ops = f.ops();
        int status = productionMain(c.argv, ops);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(f.calls, c.calls) << c.name;
    }
}

TEST(ProductionMain, FullVerificationOnlyForVerifyCommand) {
    Fake f;
    EntryOps ops = f.ops();
    ASSERT_EQ(productionMain(args({"--verify-files"}), ops), 0);
    EXPECT_TRUE(f.fullVerificationSeen);
    EXPECT_TRUE(fullVerificationMode());
    ASSERT_EQ(productionMain(args({"--rollback"}), ops), 0);
    EXPECT_FALSE(fullVerificationMode());
}

struct WindowFake {
    std::vector<std::string> calls;
    std::string settings = "[orvel]\nmode=account\nservice_url=https://x\nspki_sha256=" + std::string(64, 'a') + "\n";
    bool missing = false;
    bool updating = false;
    std::int64_t build = 15;
    Error lockErr, runErr, windowErr;
    std::optional<std::int64_t> sequence = 31;
    std::optional<std::int64_t> seenSequence;
    bool ctxLiveInWindow = false;
    testsupport::TempDir folder;  // where the real lock is taken

    WindowPathOps ops() {
        WindowPathOps o;
        o.build = build;
        o.updating = updating;
        o.readSettings = [this](const base::Path&) -> base::Result<std::string> {
            if (missing) return base::fail(Error::make("no existe"));
            return settings;
        };
        o.run = [this](const base::Path&) {
            calls.push_back("juego sin ventana");
            return runErr;
        };
        auto lock = [this](std::string what) -> base::Result<orvelplan::InstallLock> {
            calls.push_back(what);
            if (lockErr) return base::fail(lockErr);
            return orvelplan::installLock(folder.path());
        };
        o.installLock = [lock](const base::Path&) { return lock("bloqueo"); };
        o.confirmBootstrapHandoff = [lock](const base::Path&, std::string_view token) {
            return lock("traspaso " + std::string(token));
        };
        o.activeSequence = [this](const base::Path&) { return sequence; };
        o.runWindow = [this](WindowStart& w) {
            calls.push_back("ventana " + w.settings.Mode);
            seenSequence = w.sequence;
            ctxLiveInWindow = !w.ctx.done() && w.lock.held();
            return windowErr;
        };
        return o;
    }
};

TEST(LauncherMain, Steps) {
    struct Case {
        const char* name;
        std::function<void(WindowFake&)> setup;
        std::string token;
        std::int64_t minimum;
        std::string err;
        std::vector<std::string> calls;
    };
    const Error boom = Error::make("otro lanzador esta abierto para esta instalacion");
    const std::vector<Case> cases = {
        {"account", nullptr, "", 0, "", {"bloqueo", "ventana account"}},
        {"hand-over", nullptr, "abc", 15, "", {"traspaso abc", "ventana account"}},
        {"missing settings", [](WindowFake& f) { f.missing = true; }, "", 0, "falta orvel.ini", {}},
        {"bad settings",
         [](WindowFake& f) { f.settings = "[orvel]\nmode=x\n"; },
         "",
         0,
         "mode exige fixture, grant o account",
         {}},
        {"fixture, not updating", [](WindowFake& f) { f.settings = ""; }, "", 0, "", {"juego sin ventana"}},
        {"grant, updating",
         [](WindowFake& f) {
             f.settings = "[orvel]\nmode=grant\n";
             f.updating = true;
         },
         "",
         0,
         "no se pudo verificar/aplicar la actualizacion",
         {}},
        {"build below minimum",
         [](WindowFake& f) { f.build = 11; },
         "tok",
         12,
         "actualiza el lanzador para entrar",
         {}},
        {"build at minimum", [](WindowFake& f) { f.build = 12; }, "tok", 12, "", {"traspaso tok", "ventana account"}},
        {"lock refused", [&](WindowFake& f) { f.lockErr = boom; }, "", 0, boom.text(), {"bloqueo"}},
        {"window error returned",
         [](WindowFake& f) { f.windowErr = Error::make("tiempo de apertura de WebView2 agotado"); },
         "",
         0,
         "tiempo de apertura de WebView2 agotado",
         {"bloqueo", "ventana account"}},
    };
    for (const auto& c : cases) {
        WindowFake f;
        if (c.setup) c.setup(f);
        WindowPathOps ops = f.ops();
        Error err = launcherMain(base::Path("juego"), c.token, c.minimum, ops);
        EXPECT_EQ(err.text(), c.err) << c.name;
        EXPECT_EQ(f.calls, c.calls) << c.name;
    }
}

TEST(LauncherMain, WindowGetsSequenceLockAndLiveContext) {
    WindowFake f;
    WindowPathOps ops = f.ops();
    ASSERT_FALSE(launcherMain(base::Path("juego"), "", 0, ops));
    EXPECT_EQ(f.seenSequence, 31);
    EXPECT_TRUE(f.ctxLiveInWindow);
    WindowFake g;
    g.sequence = std::nullopt;
    WindowPathOps ops2 = g.ops();
    ASSERT_FALSE(launcherMain(base::Path("juego"), "", 0, ops2));
    EXPECT_FALSE(g.seenSequence);
}

TEST(LegacyMain, Paths) {
    struct Case {
        const char* name;
        bool exe;
        bool logFails;
        Error runErr;
        int status;
        std::vector<std::string> calls;
    };
    const Error boom = base::errMissingGameFiles;
    const std::vector<Case> cases = {
        {"success",
         true,
         false,
         {},
         0,
         {"abrir " + kRoot, "log INICIO UTC launcher minimo v1", "juego",
          "log FIN seguimiento; resultado=terminado, recorrido visual no verificado", "cerrar"}},
        {"no executable",
         false,
         false,
         {},
         1,
         {"mensaje No se pudo localizar el lanzador. Contacta al administrador."}},
        {"log cannot open",
         true,
         true,
         {},
         1,
         {"abrir " + kRoot, "mensaje Extrae el paquete completo en una carpeta local con permiso de escritura."}},
        {"run fails",
         true,
         false,
         boom,
         1,
         {"abrir " + kRoot, "log INICIO UTC launcher minimo v1", "juego", "log ERROR faltan archivos del juego",
          "cerrar", "mensaje No se pudo iniciar Vuro. <faltan archivos del juego>"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> calls;
        LegacyOps ops;
        ops.executablePath = [&]() -> base::Result<base::Path> {
            if (!c.exe) return base::fail(Error::make("x"));
            return base::Path("juego") / "Vuro.exe";
        };
        ops.openLog = [&](const base::Path& folder) {
            calls.push_back("abrir " + base::pathText(folder));
            return c.logFails ? Error::make("x") : Error();
        };
        ops.closeLog = [&] { calls.push_back("cerrar"); };
        ops.log = [&](std::string_view l) { calls.push_back("log " + std::string(l)); };
        ops.run = [&](const base::Path&) {
            calls.push_back("juego");
            return c.runErr;
        };
        ops.message = [&](std::string_view t) { calls.push_back("mensaje " + std::string(t)); };
        ops.publicError = [](const Error& e) { return "<" + e.text() + ">"; };
        EXPECT_EQ(legacyMain(ops), c.status) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

}  // namespace
}  // namespace launcher
