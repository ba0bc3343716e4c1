#include "launcher/window/launcher_ui.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/shared_errors.h"
#include "launcher/entry/build_settings.h"
#include "launcher/game/game_run.h"

namespace launcher {
namespace {

using base::Error;

const std::string kNetwork = "No se pudo conectar de forma segura. Reintenta en unos momentos.";
const std::string kGeneric = "No se pudo continuar. Contacta al administrador.";

// The records the game file check and the prerequisite probe raise.
Error alteredGameFile(const std::string& name, const std::string& digest) {
    return Error::wrapping(base::format("%s SHA inesperado: %s", name, digest), {base::errGameFile});
}

Error missingGameFile(const std::string& name) {
    return Error::wrapping(
        base::format("%v: falta %s; extraer TODO el paquete", base::errMissingGameFiles.text(), name),
        {base::errMissingGameFiles, base::errGameFile});
}

Error prerequisiteError(bool vc80, bool directx) {
    std::vector<Error> causes{base::errMissingPrerequisites};
    std::string text;
    if (vc80) {
        causes.push_back(base::errVC80RuntimeMissing);
        text = "Visual C++ 2005 SP1 x86";
    }
    if (directx) {
        causes.push_back(base::errDirectXMissing);
        text += text.empty() ? "DirectX June 2010" : "\r\nDirectX June 2010";
    }
    if (text.empty()) text = "SystemRoot ausente; Windows x64 requerido";
    return Error::wrapping(text, causes);
}

// ---- presentState ----

struct ViewCase {
    std::string state;
    std::string message;
    bool retryable;
    std::string view;
    std::string title;
    std::string button;
    bool submit;  // not busy, not closing
};

TEST(PresentState, ViewsByState) {
    const ViewCase cases[] = {
        {"credentials", "", false, "first", "", "JUGAR", true},
        {"ready", "Listo para jugar", false, "saved", "", "JUGAR", true},
        {"failed", kNetwork, true, "error", "No se pudo conectar", "REINTENTAR", true},
        {"failed", kGeneric, false, "error", "No se pudo continuar", "NO DISPONIBLE", false},
        {"failed", kNetwork + " ", true, "error", "No se pudo continuar", "REINTENTAR", true},
        {"failed", "No hay espacio suficiente en el disco de la instalación. Libera espacio y reintenta.", true,
         "error", "No se pudo continuar", "REINTENTAR", true},
        {"running", "Juego iniciado.", false, "open", "", "EN JUEGO", false},
        {"enrolling", "Comprobando acceso…", false, "busy", "Entrando", "ENTRANDO", false},
        {"starting", "Iniciando…", false, "busy", "Abriendo Vuro", "ABRIENDO", false},
        {"launching", "Abriendo Vuro…", false, "busy", "Abriendo Vuro", "ABRIENDO", false},
    };
    uiProgress progress{"download", 3, 9, 10, 20};  // only "updating" reads it
    for (const ViewCase& k : cases) {
        SCOPED_TRACE(k.state + " \"" + k.message + "\"");
        webState s = presentState(k.state, k.message, 1, k.retryable, false, false, progress);
        EXPECT_EQ(s.state, k.state);
        EXPECT_EQ(s.message, k.message);
        EXPECT_EQ(s.tone, 1);
        EXPECT_EQ(s.retryable, k.retryable);
        EXPECT_EQ(s.view, k.view);
        EXPECT_EQ(s.title, k.title);
        EXPECT_EQ(s.button, k.button);
        EXPECT_EQ(s.submit, k.submit);
        EXPECT_EQ(s.launcher, launcherBuild());
        EXPECT_EQ(s.phase, "");
        EXPECT_EQ(s.phaseLabel, "");
        EXPECT_EQ(s.files, 0);
        EXPECT_EQ(s.percent, -1);
        // The window's own fields stay at their empty values.
        EXPECT_EQ(s.account, "");
        EXPECT_FALSE(s.saved);
        EXPECT_FALSE(s.canForget);
        EXPECT_FALSE(s.canVerify);
        EXPECT_FALSE(s.hasFolder);
        EXPECT_FALSE(s.nativeDrag);
        EXPECT_FALSE(s.previewMenu);
        EXPECT_EQ(s.sequence, 0);
        EXPECT_EQ(s.health, "");

        webState busy = presentState(k.state, k.message, 1, k.retryable, true, false, progress);
        EXPECT_FALSE(busy.submit);
        EXPECT_EQ(busy.view, k.view);
    }
}

TEST(PresentState, CheckingIsAnIndeterminateProgressView) {
    uiProgress progress{"apply", 5, 10, 50, 100};  // not read while checking
    webState s = presentState("checking", "Buscando actualizaciones…", 0, false, false, false, progress);
    EXPECT_EQ(s.view, "progress");
    EXPECT_EQ(s.title, "Revisando el juego");
    EXPECT_EQ(s.button, "COMPROBANDO");
    EXPECT_EQ(s.phase, "");
    EXPECT_EQ(s.phaseLabel, "Buscando actualizaciones…");
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(s.state, "checking");
    EXPECT_EQ(s.files, 0);
    EXPECT_EQ(s.fileTotal, 0);
    EXPECT_EQ(s.bytes, 0);
    EXPECT_EQ(s.totalBytes, 0);
    EXPECT_EQ(s.percent, -1);
    EXPECT_FALSE(s.submit);
}

TEST(PresentState, UpdatingPresentsTheWindowProgress) {
    uiProgress progress{"apply", 5, 10, 50, 100};
    webState s = presentState("updating", "Comprobando el juego…", 0, false, true, false, progress);
    EXPECT_EQ(s.view, "progress");
    EXPECT_EQ(s.title, "Aplicando cambios");
    EXPECT_EQ(s.button, "ACTUALIZANDO");
    EXPECT_EQ(s.phase, "apply");
    EXPECT_EQ(s.phaseLabel, "Actualizando archivos…");
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(s.files, 5);
    EXPECT_EQ(s.fileTotal, 10);
    EXPECT_EQ(s.percent, 50);
    EXPECT_FALSE(s.submit);
}

TEST(PresentState, ClosingOverridesEveryState) {
    const char* states[] = {"checking", "updating",  "credentials", "ready",  "enrolling",
                            "starting", "launching", "running",     "failed", "desconocido"};
    uiProgress progress{"download", 1, 2, 3, 4};
    for (const char* state : states) {
        for (bool busy : {false, true}) {
            SCOPED_TRACE(std::string(state) + (busy ? " busy" : ""));
            webState s = presentState(state, "algo", 1, true, busy, true, progress);
            EXPECT_EQ(s.view, "busy");
            EXPECT_EQ(s.title, "Cerrando");
            EXPECT_EQ(s.message, "");
            EXPECT_EQ(s.button, "CERRANDO");
            EXPECT_FALSE(s.submit);
            EXPECT_EQ(s.phase, "");
            EXPECT_EQ(s.state, state);
            EXPECT_EQ(s.tone, 1);
            EXPECT_TRUE(s.retryable);
        }
    }
}

// ---- present of uiProgress ----

struct PhaseCase {
    std::string phase;
    std::string title;
    std::string button;
    std::string label;
};

TEST(PresentProgress, PhaseTable) {
    const PhaseCase cases[] = {
        {"", "Revisando el juego", "COMPROBANDO", "Catálogo y archivos…"},
        {"check", "Revisando el juego", "COMPROBANDO", "Catálogo y archivos…"},
        {"otra", "Revisando el juego", "COMPROBANDO", "Catálogo y archivos…"},
        {"Download", "Revisando el juego", "COMPROBANDO", "Catálogo y archivos…"},
        {"download", "Descarga de cambios", "DESCARGANDO", "Descargando archivos…"},
        {"apply", "Aplicando cambios", "ACTUALIZANDO", "Actualizando archivos…"},
        {"verify", "Verificando archivos", "VERIFICANDO", "Archivos firmados…"},
        {"install-prepare", "Preparando instalación", "INSTALANDO", "Revisando catálogo…"},
        {"install-check", "Revisando archivos", "INSTALANDO", "Catálogo y archivos…"},
        {"install-packs", "Descargando juego", "INSTALANDO", "Primera instalación"},
        {"install-files", "Descarga final", "INSTALANDO", "Archivos pendientes…"},
        {"install-apply", "Finalizando instalación", "INSTALANDO", "Aplicando cambios…"},
        {"install-verify", "Verificación final", "INSTALANDO", "Archivos firmados…"},
    };
    for (const PhaseCase& k : cases) {
        SCOPED_TRACE("phase=\"" + k.phase + "\"");
        webState s;
        s.message = "se vacia";
        s.state = "updating";
        uiProgress{k.phase, 2, 4, 0, 0}.present(s);
        EXPECT_EQ(s.view, "progress");
        EXPECT_EQ(s.phase, k.phase);
        EXPECT_EQ(s.message, "");
        EXPECT_EQ(s.title, k.title);
        EXPECT_EQ(s.button, k.button);
        EXPECT_EQ(s.phaseLabel, k.label);
        EXPECT_EQ(s.state, "updating");  // not a progress field
        bool packs = k.phase == "install-packs";
        EXPECT_EQ(s.files, packs ? 0 : 2);
        EXPECT_EQ(s.fileTotal, packs ? 0 : 4);
    }
}

struct PercentCase {
    std::string phase;
    std::int64_t files, fileTotal, done, total;
    int percent;
    std::int64_t bytes, totalBytes;  // as presented
};

TEST(PresentProgress, Percent) {
    const PercentCase cases[] = {
        // Byte-counted: truncated, capped at 99, bytes shown.
        {"download", 0, 0, 0, 100, 0, 0, 100},
        {"download", 0, 0, 1, 3, 33, 1, 3},
        {"download", 0, 0, 2, 3, 66, 2, 3},
        {"download", 0, 0, 995, 1000, 99, 995, 1000},
        {"download", 0, 0, 1000, 1000, 99, 1000, 1000},
        {"download", 0, 0, 5000, 1000, 99, 5000, 1000},
        {"download", 7, 7, 0, 0, -1, 0, 0},  // no byte total: files are not used
        {"install-files", 3, 10, 1250000, 2500000, 50, 1250000, 2500000},
        {"install-packs", 3, 10, 9223372036854775807, 9223372036854775807, 99, 9223372036854775807,
         9223372036854775807},
        {"install-packs", 3, 10, 1, 9223372036854775807, 0, 1, 9223372036854775807},
        // File-counted: truncated, capped at 100, bytes hidden.
        {"verify", 1, 3, 10, 20, 33, 0, 0},
        {"verify", 3, 3, 0, 0, 100, 0, 0},
        {"verify", 4, 3, 0, 0, 100, 0, 0},
        {"verify", 0, 0, 0, 0, -1, 0, 0},
        {"apply", 999, 1000, 0, 0, 99, 0, 0},
        {"", 0, 5, 0, 0, 0, 0, 0},
        {"install-verify", 9223372036854775806, 9223372036854775807, 0, 0, 99, 0, 0},
        {"check", 5, 0, 100, 100, -1, 0, 0},
    };
    for (const PercentCase& k : cases) {
        SCOPED_TRACE(base::format("phase=%q files=%d/%d bytes=%d/%d", k.phase, k.files, k.fileTotal, k.done, k.total));
        webState s;
        uiProgress{k.phase, k.files, k.fileTotal, k.done, k.total}.present(s);
        EXPECT_EQ(s.percent, k.percent);
        EXPECT_EQ(s.bytes, k.bytes);
        EXPECT_EQ(s.totalBytes, k.totalBytes);
    }
}

TEST(PresentProgress, PresentingTwiceGivesTheSameState) {
    webState s;
    uiProgress{"download", 1, 2, 50, 100}.present(s);
    uiProgress{"verify", 0, 0, 0, 0}.present(s);
    webState fresh;
    uiProgress{"verify", 0, 0, 0, 0}.present(fresh);
    EXPECT_EQ(s, fresh);
    EXPECT_EQ(s.percent, -1);
    EXPECT_EQ(s.bytes, 0);
}

// ---- JSON ----

const std::vector<std::pair<std::string, rapidjson::Type>> kKeys = {
    {"state", rapidjson::kStringType},      {"tone", rapidjson::kNumberType},
    {"message", rapidjson::kStringType},    {"retryable", rapidjson::kTrueType},
    {"view", rapidjson::kStringType},       {"title", rapidjson::kStringType},
    {"button", rapidjson::kStringType},     {"submit", rapidjson::kTrueType},
    {"account", rapidjson::kStringType},    {"saved", rapidjson::kTrueType},
    {"canForget", rapidjson::kTrueType},    {"canVerify", rapidjson::kTrueType},
    {"hasFolder", rapidjson::kTrueType},    {"nativeDrag", rapidjson::kTrueType},
    {"previewMenu", rapidjson::kTrueType},  {"phase", rapidjson::kStringType},
    {"phaseLabel", rapidjson::kStringType}, {"files", rapidjson::kNumberType},
    {"fileTotal", rapidjson::kNumberType},  {"bytes", rapidjson::kNumberType},
    {"totalBytes", rapidjson::kNumberType}, {"percent", rapidjson::kNumberType},
    {"sequence", rapidjson::kNumberType},   {"launcher", rapidjson::kNumberType},
    {"health", rapidjson::kStringType},
};

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

void expectShape(const rapidjson::Document& doc) {
    ASSERT_TRUE(doc.IsObject());
    ASSERT_EQ(doc.MemberCount(), 25u);
    ASSERT_EQ(kKeys.size(), 25u);
    size_t i = 0;
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m, ++i) {
        SCOPED_TRACE("key " + std::to_string(i));
        EXPECT_EQ(std::string(m->name.GetString(), m->name.GetStringLength()), kKeys[i].first);
        rapidjson::Type want = kKeys[i].second;
        if (want == rapidjson::kTrueType) {
            EXPECT_TRUE(m->value.IsBool());
        } else if (want == rapidjson::kNumberType) {
            EXPECT_TRUE(m->value.IsInt64());
        } else {
            EXPECT_TRUE(m->value.IsString());
        }
    }
}

TEST(WebStateJSON, EmptyStateHasEveryKeyInOrder) {
    base::Result<std::string> json = encodeWebState(webState{});
    ASSERT_TRUE(json) << json.error().text();
    rapidjson::Document doc = parse(*json);
    expectShape(doc);
    EXPECT_EQ(doc["percent"].GetInt64(), -1);
    EXPECT_EQ(doc["tone"].GetInt64(), 0);
    EXPECT_EQ(std::string(doc["state"].GetString()), "");
    EXPECT_FALSE(doc["previewMenu"].GetBool());
}

TEST(WebStateJSON, ValuesRoundTrip) {
    webState s = presentState("updating", "x", 2, true, false, false, uiProgress{"download", 3, 9, 1250000, 2500000});
    s.account = "Cuenta: \"ana\" <b>&\n\t\x01";
    s.saved = true;
    s.canForget = true;
    s.canVerify = true;
    s.hasFolder = true;
    s.nativeDrag = true;
    s.sequence = 9007199254740993;
    s.health = "online";
    base::Result<std::string> json = encodeWebState(s);
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(json->find('\n'), std::string::npos);  // compact, control characters escaped
    rapidjson::Document doc = parse(*json);
    expectShape(doc);
    EXPECT_EQ(std::string(doc["state"].GetString()), "updating");
    EXPECT_EQ(doc["tone"].GetInt64(), 2);
    EXPECT_EQ(std::string(doc["message"].GetString()), "");
    EXPECT_TRUE(doc["retryable"].GetBool());
    EXPECT_EQ(std::string(doc["view"].GetString()), "progress");
    EXPECT_EQ(std::string(doc["title"].GetString()), "Descarga de cambios");
    EXPECT_EQ(std::string(doc["button"].GetString()), "DESCARGANDO");
    EXPECT_FALSE(doc["submit"].GetBool());
    EXPECT_EQ(std::string(doc["account"].GetString(), doc["account"].GetStringLength()), s.account);
    EXPECT_TRUE(doc["saved"].GetBool());
    EXPECT_TRUE(doc["canForget"].GetBool());
    EXPECT_TRUE(doc["canVerify"].GetBool());
    EXPECT_TRUE(doc["hasFolder"].GetBool());
    EXPECT_TRUE(doc["nativeDrag"].GetBool());
    EXPECT_FALSE(doc["previewMenu"].GetBool());
    EXPECT_EQ(std::string(doc["phase"].GetString()), "download");
    EXPECT_EQ(std::string(doc["phaseLabel"].GetString()), "Descargando archivos…");
    EXPECT_EQ(doc["files"].GetInt64(), 3);
    EXPECT_EQ(doc["fileTotal"].GetInt64(), 9);
    EXPECT_EQ(doc["bytes"].GetInt64(), 1250000);
    EXPECT_EQ(doc["totalBytes"].GetInt64(), 2500000);
    EXPECT_EQ(doc["percent"].GetInt64(), 50);
    EXPECT_EQ(doc["sequence"].GetInt64(), 9007199254740993);
    EXPECT_EQ(doc["launcher"].GetInt64(), launcherBuild());
    EXPECT_EQ(std::string(doc["health"].GetString()), "online");
}

TEST(WebStateJSON, InvalidUTF8IsRefused) {
    webState s;
    s.account = "Cuenta: \xff\xfe";
    base::Result<std::string> json = encodeWebState(s);
    ASSERT_FALSE(json);
    EXPECT_TRUE(json.error().is(errStateEncoding));
}

// ---- publicError ----

TEST(PublicError, Rows) {
    struct Case {
        std::string name;
        Error err;
        std::string text;
    };
    const std::string other =
        "Ya hay un lanzador abierto para esta instalación. Vuelve a su ventana desde la barra de tareas.";
    const std::string lab =
        "Esta instalación de laboratorio usa el esquema anterior. Prepara el kit nuevo en otra carpeta.";
    const std::string outdated =
        "Actualiza el lanzador para entrar. Solicita la versión más reciente al administrador.";
    const std::string profile =
        "No se pudo abrir el acceso guardado en este perfil de Windows. Contacta al administrador para restablecerlo.";
    const std::string fallback = "Contacta al administrador si el problema continúa.";
    const Case cases[] = {
        {"other launcher", base::errOtherLauncherOpen, other},
        {"lab schema", base::wrap(base::errLabSchema, "abrir instalador"), lab},
        {"outdated", base::errorf("catalogo: %w", base::errLauncherOutdated), outdated},
        {"credential", base::wrap(base::wrap(base::errCredentialUnreadable, "a"), "b"), profile},
        {"unrelated", base::errUpdateFailed, fallback},
        {"same text, other value", Error::make(base::errOtherLauncherOpen.text()), fallback},
        {"success", Error(), fallback},
        {"first row wins", base::join({base::errCredentialUnreadable, base::errLabSchema, base::errOtherLauncherOpen}),
         other},
        {"lab before outdated", base::join({base::errLauncherOutdated, base::errLabSchema}), lab},
        {"outdated before credential", base::join({base::errCredentialUnreadable, base::errLauncherOutdated}),
         outdated},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(publicError(k.err), k.text);
    }
}

TEST(PublicError, MiddleRowsAreTheFailureTexts) {
    Controller c;
    c.Failure("update_required");
    EXPECT_EQ(publicError(base::errLauncherOutdated), c.Message);
    c.Failure("profile");
    EXPECT_EQ(publicError(base::errCredentialUnreadable), c.Message);
}

// ---- classification ----

struct ClassCase {
    std::string name;
    Error err;
    std::string state;
    std::string kind;
};

TEST(ClassifyError, Table) {
    const Error notFound = Error::system("abrir VuroGame.exe: no existe", 2, base::errNotFound);
    const ClassCase cases[] = {
        {"credential unreadable", base::errCredentialUnreadable, "starting", "profile"},
        {"credential unreadable while running", base::wrap(base::errCredentialUnreadable, "x"), "running", "profile"},
        {"game exit code while running", base::wrap(base::errGameExitCode, "juego"), "running", "game"},
        {"anything else while running", base::errBadCredentials, "running", "tracking"},
        {"not found while running", notFound, "running", "tracking"},
        {"exit code outside running", base::errGameExitCode, "starting", "network"},
        {"bad credentials", base::wrap(base::errBadCredentials, "enroll"), "enrolling", "invalid"},
        {"too many attempts", base::errTooManyAttempts, "enrolling", "limited"},
        {"launcher outdated", base::errLauncherOutdated, "checking", "update_required"},
        {"fresh folder", base::errFreshNeedsEmptyFolder, "updating", "folder"},
        {"no space", base::errNoSpaceForUpdate, "updating", "space"},
        {"update failed", base::errUpdateFailed, "updating", "unsafe"},
        {"lab schema", base::errLabSchema, "checking", "unsafe"},
        {"close game", base::errCloseGameBeforeUpdate, "updating", "close_game"},
        {"signed ini", base::errSignedIniMismatch, "starting", "pryx_ini"},
        {"prerequisites", prerequisiteError(true, false), "launching", "prereq"},
        {"altered game file", alteredGameFile("qxmods.dll", std::string(64, 'A')), "checking", "no_game"},
        {"missing game file", missingGameFile("qxmods.dll"), "starting", "no_game"},
        {"missing client", base::errMissingGameFiles, "starting", "no_game"},
        {"platform not found", base::wrap(notFound, "leer"), "starting", "no_game"},
        {"service unavailable", base::errServiceUnavailable, "enrolling", "network"},
        {"unknown", Error::make("algo raro"), "checking", "network"},
        {"same text, other value", Error::make(base::errBadCredentials.text()), "enrolling", "network"},
        {"update rejected", base::errUpdateRejected, "updating", "network"},
        {"pin mismatch", base::errPinMismatch, "enrolling", "network"},
        // An error wrapping several values takes the earliest row.
        {"invalid before limited", base::join({base::errTooManyAttempts, base::errBadCredentials}), "enrolling",
         "invalid"},
        {"limited before outdated", base::join({base::errLauncherOutdated, base::errTooManyAttempts}), "enrolling",
         "limited"},
        {"space before unsafe", base::join({base::wrap(base::errNoSpaceForUpdate, "staging"), base::errUpdateFailed}),
         "updating", "space"},
        {"unsafe row before close_game", base::join({base::errCloseGameBeforeUpdate, base::errUpdateFailed}),
         "updating", "unsafe"},
        {"pryx before prereq", base::join({prerequisiteError(true, true), base::errSignedIniMismatch}), "starting",
         "pryx_ini"},
        {"prereq before no_game", base::join({base::errMissingGameFiles, prerequisiteError(false, true)}), "starting",
         "prereq"},
        {"profile before everything", base::join({base::errBadCredentials, base::errCredentialUnreadable}), "ready",
         "profile"},
        {"invalid in ready", base::errBadCredentials, "ready", "invalid"},
        {"declined permission prompt",
         Error::wrapping("ShellExecuteExW runas: codigo 1223 (1223 = UAC cancelado)",
                         {Error::system("codigo 1223", 1223, Error()), base::errElevationDeclined}),
         "launching", "elevation"},
        {"client of this folder running", errClientAlreadyRunning, "starting", "client_running"},
        {"usage", errGameRunUsage, "starting", "usage"},
        {"other launch failure", Error::system("codigo 2", 2, base::errNotFound), "launching", "no_game"},
        {"declined prompt while running", base::errElevationDeclined, "running", "tracking"},
        {"prereq before elevation", base::join({base::errElevationDeclined, prerequisiteError(true, false)}),
         "starting", "prereq"},
        {"elevation before client_running", base::join({errClientAlreadyRunning, base::errElevationDeclined}),
         "starting", "elevation"},
        {"client_running before usage", base::join({errGameRunUsage, errClientAlreadyRunning}), "starting",
         "client_running"},
    };
    for (const ClassCase& k : cases) {
        SCOPED_TRACE(k.name + " (state " + k.state + ")");
        EXPECT_EQ(classifyError(k.err, k.state), k.kind);
    }
}

// ---- applying a worker error ----

struct ApplyCase {
    std::string name;
    Controller before;
    Error err;
    bool cleanupFailed;
    std::string kind;
    Controller after;
    bool rememberedRejected;
};

TEST(ApplyWorkerError, Table) {
    const std::string typedInvalid =
        "No se pudo entrar con esos datos. Comprueba el usuario y la contraseña o contacta al administrador.";
    const std::string savedInvalid =
        "El acceso guardado ya no está disponible. Vuelve a entrar con usuario y contraseña.";
    const std::string limited = "El acceso está temporalmente bloqueado por intentos. Inténtalo más tarde.";
    const std::string unsafe = "No se pudo verificar la actualización. Contacta al administrador para continuar.";
    const std::string noGame = "Faltan archivos del juego. Extrae el paquete completo antes de volver a entrar.";
    const std::string prereqBoth =
        "Faltan DirectX (June 2010) y Visual C++ 2005 SP1 (x86) en este PC. Instala los redistribuibles oficiales de "
        "Microsoft y pulsa Reintentar.";
    const std::string digest = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    const Controller starting{"starting", "Iniciando…", 0, false};
    const Controller ready{"ready", "Listo para jugar", 0, false};
    const Controller enrolling{"enrolling", "Comprobando acceso…", 0, false};
    const Controller updating{"updating", "", 0, false};
    const Controller running{"running", "Juego iniciado.", 2, false};

    const ApplyCase cases[] = {
        {"typed credentials rejected",
         enrolling,
         base::errBadCredentials,
         true,
         "invalid",
         {"credentials", typedInvalid, 1, false},
         false},
        {"remembered access rejected",
         starting,
         base::errBadCredentials,
         false,
         "invalid",
         {"credentials", savedInvalid, 1, false},
         true},
        {"remembered access rejected, cleanup failed",
         ready,
         base::errBadCredentials,
         true,
         "invalid",
         {"credentials", savedInvalid + " No se pudieron borrar los datos guardados.", 1, false},
         true},
        {"invalid elsewhere is the generic failure",
         updating,
         base::errBadCredentials,
         true,
         "invalid",
         {"failed", "No se pudo continuar. Contacta al administrador.", 1, false},
         false},
        {"limited while enrolling",
         enrolling,
         base::errTooManyAttempts,
         false,
         "limited",
         {"failed", limited, 1, true},
         false},
        {"limited from ready goes to the failure",
         ready,
         base::errTooManyAttempts,
         true,
         "limited",
         {"failed", limited, 1, true},
         false},
        {"network", ready, base::errServiceUnavailable, false, "network", {"failed", kNetwork, 1, true}, false},
        {"game error exit",
         running,
         base::errGameExitCode,
         false,
         "game",
         {"failed", "El juego se cerró con un error. Reintenta o contacta al administrador.", 1, true},
         false},
        {"lost game",
         running,
         Error::make("proceso perdido"),
         false,
         "tracking",
         {"failed", "El lanzador dejó de seguir el juego. Si el juego sigue abierto, puedes seguir jugando.", 1, false},
         false},
        {"prerequisites: runtime",
         starting,
         base::wrap(prerequisiteError(true, false), "prerrequisitos"),
         false,
         "prereq",
         {"failed",
          "Falta Visual C++ 2005 SP1 (x86) en este PC. Instala el redistribuible oficial de Microsoft y pulsa "
          "Reintentar.",
          1, true},
         false},
        {"prerequisites: DirectX",
         starting,
         prerequisiteError(false, true),
         false,
         "prereq",
         {"failed",
          "Falta DirectX (June 2010) en este PC. Instala el redistribuible oficial de Microsoft y pulsa Reintentar.", 1,
          true},
         false},
        {"prerequisites: both",
         starting,
         prerequisiteError(true, true),
         false,
         "prereq",
         {"failed", prereqBoth, 1, true},
         false},
        {"prerequisites: neither",
         starting,
         prerequisiteError(false, false),
         false,
         "prereq",
         {"failed", "Este Windows no cumple los requisitos del juego (Windows de 64 bits). Contacta al administrador.",
          1, true},
         false},
        {"prerequisites: bare value",
         starting,
         base::errMissingPrerequisites,
         false,
         "prereq",
         {"failed", prereqBoth, 1, true},
         false},
        {"unsafe with the schema error",
         updating,
         base::wrap(base::errLabSchema, "recover"),
         false,
         "unsafe",
         {"failed", "Esta instalación de laboratorio usa el esquema anterior. Prepara el kit nuevo en otra carpeta.", 1,
          false},
         false},
        {"unsafe without it",
         updating,
         base::join({Error::make("hash distinto"), base::errUpdateFailed}),
         false,
         "unsafe",
         {"failed", unsafe, 1, false},
         false},
        {"altered game file",
         updating,
         alteredGameFile("qxmods.dll", digest),
         false,
         "no_game",
         {"failed", "qxmods.dll SHA inesperado: " + digest, 1, false},
         false},
        {"missing game file",
         starting,
         base::errorf("juego: %w", missingGameFile("qxmods.dll")),
         false,
         "no_game",
         {"failed", "faltan archivos del juego: falta qxmods.dll; extraer TODO el paquete", 1, false},
         false},
        {"missing client", starting, base::errMissingGameFiles, false, "no_game", {"failed", noGame, 1, false}, false},
        {"platform not found",
         starting,
         Error::system("x: no existe", 2, base::errNotFound),
         false,
         "no_game",
         {"failed", noGame, 1, false},
         false},
    };
    for (const ApplyCase& k : cases) {
        SCOPED_TRACE(k.name);
        Controller model = k.before;
        appliedError got = applyWorkerError(model, k.err, k.cleanupFailed);
        EXPECT_EQ(got.kind, k.kind);
        EXPECT_EQ(got.rememberedRejected, k.rememberedRejected);
        EXPECT_EQ(model.State, k.after.State);
        EXPECT_EQ(model.Message, k.after.Message);
        EXPECT_EQ(model.Tone, k.after.Tone);
        EXPECT_EQ(model.Retryable, k.after.Retryable);
    }
}

TEST(ApplyWorkerError, RefinementsOnlyForTheirKind) {
    // A game file error that is classified by an earlier row keeps that row's text.
    EXPECT_FALSE(refineFailureMessage("network", alteredGameFile("a", "B")).has_value());
    EXPECT_FALSE(refineFailureMessage("space", prerequisiteError(true, false)).has_value());
    EXPECT_FALSE(refineFailureMessage("unsafe", base::errUpdateFailed).has_value());
    EXPECT_FALSE(refineFailureMessage("no_game", base::errMissingGameFiles).has_value());
    EXPECT_FALSE(refineFailureMessage("prereq", base::errMissingPrerequisites).has_value());
}

}  // namespace
}  // namespace launcher
