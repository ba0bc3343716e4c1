#include "launcher/window/window.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launcher {
namespace {

const std::vector<std::string> kStates = {"checking", "updating",  "credentials", "ready", "enrolling",
                                          "starting", "launching", "running",     "failed"};

const std::vector<std::string> kEvents = {"patch",   "ready",   "device_ready", "change", "forget",  "play",
                                          "invalid", "limited", "enrolled",     "grant",  "started", "update_required",
                                          "network", "unsafe",  "retry",        "Patch",  "bogus",   "",
                                          "elevation", "client_running", "usage"};

const std::string kSearching = "Buscando actualizaciones…";
const std::string kGeneric = "No se pudo continuar. Contacta al administrador.";

struct FailureCase {
    std::string kind;
    std::string message;
    bool retryable;
};

const std::vector<FailureCase> kFailureTable = {
    {"game", "El juego se cerró con un error. Reintenta o contacta al administrador.", true},
    {"space", "No hay espacio suficiente en el disco de la instalación. Libera espacio y reintenta.", true},
    {"folder", "Para instalar el juego, pon Vuro.exe y orvel.ini solos en una carpeta vacía y ábrelo desde ahí.",
     false},
    {"prereq",
     "Faltan DirectX (June 2010) y Visual C++ 2005 SP1 (x86) en este PC. Instala los redistribuibles oficiales de "
     "Microsoft y pulsa Reintentar.",
     true},
    {"unsafe", "No se pudo verificar la actualización. Contacta al administrador para continuar.", false},
    {"no_game", "Faltan archivos del juego. Extrae el paquete completo antes de volver a entrar.", false},
    {"profile",
     "No se pudo abrir el acceso guardado en este perfil de Windows. Contacta al administrador para restablecerlo.",
     false},
    {"limited", "El acceso está temporalmente bloqueado por intentos. Inténtalo más tarde.", true},
    {"network", "No se pudo conectar de forma segura. Reintenta en unos momentos.", true},
    {"pryx_ini",
     "La configuración del juego no coincide con este servidor. Reintenta más tarde o contacta al administrador.",
     true},
    {"tracking", "El lanzador dejó de seguir el juego. Si el juego sigue abierto, puedes seguir jugando.", false},
    {"close_game", "Cierra Vuro y Pryx de esta instalación antes de actualizar. Luego reintenta.", true},
    {"update_required", "Actualiza el lanzador para entrar. Solicita la versión más reciente al administrador.", false},
    {"elevation", "Windows necesita tu permiso para iniciar el juego. Pulsa Jugar y acepta el aviso de Windows.", true},
    {"client_running", "El juego ya está abierto desde esta carpeta. Ciérralo, espera unos segundos y reintenta.",
     true},
    {"usage", "El lanzador se abrió con opciones que no admite. Ciérralo y vuelve a abrirlo sin opciones.", false},
    {"invalid", kGeneric, false},
    {"retry", kGeneric, false},
    {"", kGeneric, false},
    {"Network", kGeneric, false},
};

Controller failedWith(const std::string& kind) {
    for (const FailureCase& f : kFailureTable) {
        if (f.kind == kind) return Controller{"failed", f.message, toneError, f.retryable};
    }
    return Controller{"failed", kGeneric, toneError, false};
}

Controller plain(std::string state, std::string message, Tone tone) {
    return Controller{std::move(state), std::move(message), tone, false};
}

// Every accepted (state, retryable, event), written out from the rule table
// by hand; every pair not listed must be refused.
std::optional<Controller> expectedAfter(const std::string& state, bool retryable, const std::string& event) {
    using Key = std::pair<std::string, std::string>;
    static const std::map<Key, Controller> accepted = [] {
        std::map<Key, Controller> m;
        m[{"checking", "patch"}] = plain("updating", "Comprobando el juego…", 0);
        for (const char* s : {"checking", "updating", "running"}) {
            m[{s, "ready"}] = plain("credentials", "", 0);
            m[{s, "device_ready"}] = plain("ready", "Listo para jugar", 0);
        }
        m[{"ready", "change"}] = plain("credentials", "", 0);
        m[{"ready", "forget"}] = plain("credentials", "", 0);
        m[{"credentials", "play"}] = plain("enrolling", "Comprobando acceso…", 0);
        m[{"ready", "play"}] = plain("starting", "Iniciando…", 0);
        m[{"enrolling", "invalid"}] = plain(
            "credentials",
            "No se pudo entrar con esos datos. Comprueba el usuario y la contraseña o contacta al administrador.", 1);
        for (const char* s : {"ready", "starting"}) {
            m[{s, "invalid"}] =
                plain("credentials",
                      "El acceso guardado ya no está disponible. Vuelve a entrar con usuario y contraseña.", 1);
        }
        m[{"enrolling", "limited"}] = failedWith("limited");
        m[{"starting", "limited"}] = failedWith("limited");
        m[{"enrolling", "enrolled"}] = plain("starting", "Iniciando…", 0);
        m[{"starting", "grant"}] = plain("launching", "Abriendo Vuro…", 0);
        m[{"launching", "started"}] = plain("running", "Juego iniciado.", 2);
        for (const std::string& s : kStates) {
            if (s == "running") continue;
            for (const char* e : {"update_required", "network", "unsafe"}) m[{s, e}] = failedWith(e);
        }
        return m;
    }();
    if (state == "failed" && retryable && event == "retry") return plain("checking", kSearching, 0);
    auto it = accepted.find({state, event});
    if (it == accepted.end()) return std::nullopt;
    return it->second;
}

std::string describe(const Controller& c) {
    return "{" + c.State + ", \"" + c.Message + "\", " + std::to_string(c.Tone) + ", " +
           (c.Retryable ? "retryable" : "final") + "}";
}

TEST(Controller, InitialValue) {
    Controller c;
    EXPECT_EQ(c.State, "checking");
    EXPECT_EQ(c.Message, "Buscando actualizaciones…");
    EXPECT_EQ(c.Tone, 0);
    EXPECT_FALSE(c.Retryable);
}

TEST(Controller, EventTableEveryStateAndEvent) {
    int accepted = 0;
    for (const std::string& state : kStates) {
        for (bool retryable : {false, true}) {
            for (const std::string& event : kEvents) {
                SCOPED_TRACE("state=" + state + " retryable=" + (retryable ? "yes" : "no") + " event=\"" + event +
                             "\"");
                const Controller before{state, "mensaje previo", toneSuccess, retryable};
                Controller c = before;
                std::optional<Controller> want = expectedAfter(state, retryable, event);
                bool got = c.Event(event);
                EXPECT_EQ(got, want.has_value());
                if (want) {
                    ++accepted;
                    EXPECT_EQ(c, *want) << "got " << describe(c) << " want " << describe(*want);
                } else {
                    EXPECT_EQ(c, before) << "refused event changed the record to " << describe(c);
                }
            }
        }
    }
    // Sanity of the walk itself: each start is tried with both retry flags.
    EXPECT_EQ(accepted, 2 * (1 + 6 + 2 + 2 + 3 + 2 + 1 + 1 + 1 + 8 * 3) + 1);
}

TEST(Controller, FirstMatchWins) {
    // "invalid" from "enrolling" takes rule 7, never rule 8's message.
    Controller c{"enrolling", "", 0, false};
    ASSERT_TRUE(c.Event("invalid"));
    EXPECT_EQ(c.Message,
              "No se pudo entrar con esos datos. Comprueba el usuario y la contraseña o contacta al administrador.");
    // "limited" from "starting" goes to the failure, not to a plain state.
    Controller s{"starting", "", 0, false};
    ASSERT_TRUE(s.Event("limited"));
    EXPECT_EQ(s.State, "failed");
    EXPECT_TRUE(s.Retryable);
}

TEST(Controller, RetryOnlyFromRetryableFailure) {
    Controller refused{"failed", "x", toneError, false};
    EXPECT_FALSE(refused.Event("retry"));
    EXPECT_EQ(refused, (Controller{"failed", "x", toneError, false}));

    Controller c;
    c.Failure("network");
    ASSERT_TRUE(c.Retryable);
    ASSERT_TRUE(c.Event("retry"));
    EXPECT_EQ(c, Controller{});
}

TEST(Controller, AcceptedEventClearsRetryable) {
    Controller c{"checking", "", 0, true};
    ASSERT_TRUE(c.Event("patch"));
    EXPECT_FALSE(c.Retryable);
}

TEST(Controller, FailureTable) {
    for (const FailureCase& f : kFailureTable) {
        SCOPED_TRACE("kind=\"" + f.kind + "\"");
        for (bool wasRetryable : {false, true}) {
            Controller c{"running", "antes", toneSuccess, wasRetryable};
            c.Failure(f.kind);
            EXPECT_EQ(c.State, "failed");
            EXPECT_EQ(c.Message, f.message);
            EXPECT_EQ(c.Tone, toneError);
            EXPECT_EQ(c.Retryable, f.retryable);
        }
    }
}

TEST(Controller, Editable) {
    struct Case {
        std::string state;
        bool retryable;
        bool editable;
    };
    const Case cases[] = {
        {"credentials", false, true}, {"ready", false, true},     {"failed", true, true},
        {"failed", false, false},     {"checking", false, false}, {"updating", false, false},
        {"enrolling", false, false},  {"starting", false, false}, {"launching", false, false},
        {"running", false, false},    {"running", true, false},   {"checking", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.state + (k.retryable ? " retryable" : ""));
        Controller c{k.state, "", 0, k.retryable};
        EXPECT_EQ(c.Editable(), k.editable);
        EXPECT_EQ(c.CanSubmit(false), k.editable);
        EXPECT_FALSE(c.CanSubmit(true));
    }
}

TEST(Controller, SavedAccountText) {
    EXPECT_EQ(SavedAccountText("ana"), "Cuenta: ana");
    EXPECT_EQ(SavedAccountText("José Núñez"), "Cuenta: José Núñez");
    EXPECT_EQ(SavedAccountText(""), "Cuenta guardada");
}

TEST(Controller, PrerequisiteText) {
    struct Case {
        bool runtime;
        bool directx;
        std::string text;
    };
    const Case cases[] = {
        {true, true,
         "Faltan DirectX (June 2010) y Visual C++ 2005 SP1 (x86) en este PC. Instala los redistribuibles oficiales de "
         "Microsoft y pulsa Reintentar."},
        {false, true,
         "Falta DirectX (June 2010) en este PC. Instala el redistribuible oficial de Microsoft y pulsa Reintentar."},
        {true, false,
         "Falta Visual C++ 2005 SP1 (x86) en este PC. Instala el redistribuible oficial de Microsoft y pulsa "
         "Reintentar."},
        {false, false,
         "Este Windows no cumple los requisitos del juego (Windows de 64 bits). Contacta al administrador."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("runtime=") + (k.runtime ? "yes" : "no") + " directx=" + (k.directx ? "yes" : "no"));
        EXPECT_EQ(PrerequisiteText(k.runtime, k.directx), k.text);
    }
    // Both missing reads as the "prereq" failure itself.
    Controller c;
    c.Failure("prereq");
    EXPECT_EQ(PrerequisiteText(true, true), c.Message);
}

TEST(Controller, TextsUseTheEllipsisCharacter) {
    Controller c;
    EXPECT_EQ(c.Message.find("..."), std::string::npos);
    EXPECT_EQ(c.Message.substr(c.Message.size() - 3), "\xE2\x80\xA6");
    ASSERT_TRUE(c.Event("patch"));
    EXPECT_EQ(c.Message, "Comprobando el juego\xE2\x80\xA6");
}

}  // namespace
}  // namespace launcher
