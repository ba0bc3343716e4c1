#include "launcher/window/window.h"

#include <array>

namespace launcher {
namespace {

// Which states a rule accepts.
enum class From {
    listed,         // one of the listed states
    anyButRunning,  // every state except "running"
    retryable,      // "failed" with Retryable set
};

struct Rule {
    From from;
    std::array<std::string_view, 3> states;  // for From::listed; unused entries empty
    std::array<std::string_view, 3> events;  // unused entries empty
    bool toFailure;                          // the event itself is the failure kind
    std::string_view next;
    std::string_view message;
    Tone tone;
};

constexpr bool listed(const std::array<std::string_view, 3>& names, std::string_view name) {
    for (std::string_view n : names) {
        if (!n.empty() && n == name) return true;
    }
    return false;
}

// Tried in order; the first match is applied and nothing else is.
constexpr Rule kRules[] = {
    {From::listed, {"checking"}, {"patch"}, false, "updating", "Comprobando el juego…", tonePlain},
    {From::listed, {"checking", "updating", "running"}, {"ready"}, false, "credentials", "", tonePlain},
    {From::listed,
     {"checking", "updating", "running"},
     {"device_ready"},
     false,
     "ready",
     "Listo para jugar",
     tonePlain},
    {From::listed, {"ready"}, {"change", "forget"}, false, "credentials", "", tonePlain},
    {From::listed, {"credentials"}, {"play"}, false, "enrolling", "Comprobando acceso…", tonePlain},
    {From::listed, {"ready"}, {"play"}, false, "starting", "Iniciando…", tonePlain},
    {From::listed,
     {"enrolling"},
     {"invalid"},
     false,
     "credentials",
     "No se pudo entrar con esos datos. Comprueba el usuario y la contraseña o contacta al administrador.",
     toneError},
    {From::listed,
     {"ready", "starting"},
     {"invalid"},
     false,
     "credentials",
     "El acceso guardado ya no está disponible. Vuelve a entrar con usuario y contraseña.",
     toneError},
    {From::listed, {"enrolling", "starting"}, {"limited"}, true, "", "", tonePlain},
    {From::listed, {"enrolling"}, {"enrolled"}, false, "starting", "Iniciando…", tonePlain},
    {From::listed, {"starting"}, {"grant"}, false, "launching", "Abriendo Vuro…", tonePlain},
    {From::listed, {"launching"}, {"started"}, false, "running", "Juego iniciado.", toneSuccess},
    {From::anyButRunning, {}, {"update_required", "network", "unsafe"}, true, "", "", tonePlain},
    {From::retryable, {}, {"retry"}, false, "checking", searchingMessage, tonePlain},
};

struct FailureRow {
    std::string_view kind;
    std::string_view message;
    bool retryable;
};

constexpr FailureRow kFailures[] = {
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
    {"elevation", "Windows necesita tu permiso para iniciar el juego. Pulsa Jugar y acepta el aviso de Windows.",
     true},
    {"client_running", "El juego ya está abierto desde esta carpeta. Ciérralo, espera unos segundos y reintenta.",
     true},
    {"usage", "El lanzador se abrió con opciones que no admite. Ciérralo y vuelve a abrirlo sin opciones.", false},
};

constexpr std::string_view kGenericFailure = "No se pudo continuar. Contacta al administrador.";

bool applies(const Rule& r, const Controller& c, std::string_view event) {
    if (!listed(r.events, event)) return false;
    switch (r.from) {
        case From::listed: return listed(r.states, c.State);
        case From::anyButRunning: return c.State != states::running;
        case From::retryable: return c.State == states::failed && c.Retryable;
    }
    return false;
}

}  // namespace

bool Controller::Event(std::string_view event) {
    for (const Rule& r : kRules) {
        if (!applies(r, *this, event)) continue;
        if (r.toFailure) {
            Failure(event);
            return true;
        }
        State = r.next;
        Message = r.message;
        Tone = r.tone;
        Retryable = false;
        return true;
    }
    return false;
}

void Controller::Failure(std::string_view kind) {
    State = states::failed;
    Tone = toneError;
    Retryable = false;
    Message = kGenericFailure;
    for (const FailureRow& row : kFailures) {
        if (row.kind == kind) {
            Message = row.message;
            Retryable = row.retryable;
            break;
        }
    }
}

bool Controller::Editable() const {
    return State == states::credentials || State == states::ready || (State == states::failed && Retryable);
}

bool Controller::CanSubmit(bool busy) const {
    return !busy && Editable();
}

std::string SavedAccountText(std::string_view userName) {
    if (userName.empty()) return "Cuenta guardada";
    return "Cuenta: " + std::string(userName);
}

std::string PrerequisiteText(bool runtimeMissing, bool directxMissing) {
    if (directxMissing && runtimeMissing) {
        return "Faltan DirectX (June 2010) y Visual C++ 2005 SP1 (x86) en este PC. Instala los redistribuibles "
               "oficiales de Microsoft y pulsa Reintentar.";
    }
    if (directxMissing) {
        return "Falta DirectX (June 2010) en este PC. Instala el redistribuible oficial de Microsoft y pulsa "
               "Reintentar.";
    }
    if (runtimeMissing) {
        return "Falta Visual C++ 2005 SP1 (x86) en este PC. Instala el redistribuible oficial de Microsoft y pulsa "
               "Reintentar.";
    }
    return "Este Windows no cumple los requisitos del juego (Windows de 64 bits). Contacta al administrador.";
}

}  // namespace launcher
