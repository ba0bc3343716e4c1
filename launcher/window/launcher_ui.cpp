#include "launcher/window/launcher_ui.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vector>

#include "base/shared_errors.h"
#include "launcher/entry/build_settings.h"
#include "launcher/game/game_run.h"

namespace launcher {
namespace {

struct PhaseRow {
    std::string_view phase;
    std::string_view title;
    std::string_view button;
    std::string_view label;
};

// Any phase not listed (including empty and "check") reads as the default.
constexpr PhaseRow kDefaultPhase{"", "Revisando el juego", "COMPROBANDO", "Catálogo y archivos…"};
constexpr PhaseRow kPhases[] = {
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

const PhaseRow& phaseRow(std::string_view phase) {
    for (const PhaseRow& row : kPhases) {
        if (row.phase == phase) return row;
    }
    return kDefaultPhase;
}

bool byteCounted(std::string_view phase) {
    return phase == "download" || phase == "install-files" || phase == "install-packs";
}

// 100 × done / total in double precision, truncated; never 100 while bytes
// are still counted.
int bytePercent(std::int64_t done, std::int64_t total) {
    double p = 100.0 * static_cast<double>(done) / static_cast<double>(total);
    if (p >= 99.0) return 99;
    if (p <= 0.0) return 0;
    return static_cast<int>(p);
}

int filePercent(std::int64_t files, std::int64_t fileTotal) {
    if (files >= fileTotal) return 100;
    if (files <= 0) return 0;
    // files < fileTotal here, so the quotient is below 100; the wide product
    // cannot overflow.
    return static_cast<int>((static_cast<__int128>(files) * 100) / fileTotal);
}

// The Failure message of kind, from the one table that holds them.
std::string failureMessage(std::string_view kind) {
    Controller scratch;
    scratch.Failure(kind);
    return scratch.Message;
}

const std::string& networkMessage() {
    static const std::string text = failureMessage("network");
    return text;
}

// The nearest error in the chain (err itself first) that directly wraps
// marker: the record that carries it. Success when there is none.
base::Error carrierOf(const base::Error& err, const base::Error& marker) {
    std::vector<base::Error> todo{err};
    while (!todo.empty()) {
        base::Error e = todo.back();
        todo.pop_back();
        std::vector<base::Error> causes = e.causes();
        for (const base::Error& c : causes) {
            if (c.sameAs(marker)) return e;
        }
        for (auto it = causes.rbegin(); it != causes.rend(); ++it) todo.push_back(*it);
    }
    return base::Error();
}

struct KindRow {
    const base::Error* first;
    const base::Error* second;  // may be null
    std::string_view kind;
};

bool inChain(const base::Error& err, const KindRow& row) {
    return err.is(*row.first) || (row.second != nullptr && err.is(*row.second));
}

}  // namespace

const base::Error errStateEncoding = base::Error::make("estado de la ventana no codificable");

void uiProgress::present(webState& out) const {
    const PhaseRow& row = phaseRow(phase);
    out.view = "progress";
    out.phase = phase;
    out.message.clear();
    out.title = row.title;
    out.button = row.button;
    out.phaseLabel = row.label;
    // The page shows the phase label instead of a count while packs download.
    bool counted = phase != "install-packs";
    out.files = counted ? files : 0;
    out.fileTotal = counted ? fileTotal : 0;
    out.bytes = 0;
    out.totalBytes = 0;
    out.percent = -1;
    if (byteCounted(phase)) {
        out.bytes = done;
        out.totalBytes = total;
        if (total > 0) out.percent = bytePercent(done, total);
    } else if (fileTotal > 0) {
        out.percent = filePercent(files, fileTotal);
    }
}

webState presentState(std::string_view state, std::string_view message, Tone tone, bool retryable, bool busy,
                      bool closing, const uiProgress& progress) {
    webState s;
    s.state = state;
    s.tone = tone;
    s.message = message;
    s.retryable = retryable;
    Controller model{std::string(state), std::string(message), tone, retryable};
    s.submit = model.CanSubmit(busy) && !closing;
    s.launcher = launcherBuild();

    if (state == states::credentials) {
        s.view = "first";
        s.button = "JUGAR";
    } else if (state == states::ready) {
        s.view = "saved";
        s.button = "JUGAR";
    } else if (state == states::failed) {
        s.view = "error";
        s.title = message == networkMessage() ? "No se pudo conectar" : "No se pudo continuar";
        s.button = retryable ? "REINTENTAR" : "NO DISPONIBLE";
    } else if (state == states::running) {
        s.view = "open";
        s.button = "EN JUEGO";
    } else if (state == states::enrolling) {
        s.view = "busy";
        s.title = "Entrando";
        s.button = "ENTRANDO";
    } else if (state == states::starting || state == states::launching) {
        s.view = "busy";
        s.title = "Abriendo Vuro";
        s.button = "ABRIENDO";
    } else if (state == states::checking) {
        uiProgress{}.present(s);
        s.phaseLabel = message;
    } else if (state == states::updating) {
        progress.present(s);
    }

    if (closing) {
        s.view = "busy";
        s.title = "Cerrando";
        s.message.clear();
        s.button = "CERRANDO";
        s.phase.clear();  // the phase belongs to the progress view only
    }
    return s;
}

base::Result<std::string> encodeWebState(const webState& s) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteValidateEncodingFlag>
        w(buf);
    bool ok = true;
    auto key = [&](std::string_view k) { ok = ok && w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); };
    auto text = [&](std::string_view k, const std::string& v) {
        key(k);
        ok = ok && w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
    };
    auto flag = [&](std::string_view k, bool v) {
        key(k);
        ok = ok && w.Bool(v);
    };
    auto number = [&](std::string_view k, std::int64_t v) {
        key(k);
        ok = ok && w.Int64(v);
    };

    ok = w.StartObject();
    text("state", s.state);
    number("tone", s.tone);
    text("message", s.message);
    flag("retryable", s.retryable);
    text("view", s.view);
    text("title", s.title);
    text("button", s.button);
    flag("submit", s.submit);
    text("account", s.account);
    flag("saved", s.saved);
    flag("canForget", s.canForget);
    flag("canVerify", s.canVerify);
    flag("hasFolder", s.hasFolder);
    flag("nativeDrag", s.nativeDrag);
    flag("previewMenu", s.previewMenu);
    text("phase", s.phase);
    text("phaseLabel", s.phaseLabel);
    number("files", s.files);
    number("fileTotal", s.fileTotal);
    number("bytes", s.bytes);
    number("totalBytes", s.totalBytes);
    number("percent", s.percent);
    number("sequence", s.sequence);
    number("launcher", s.launcher);
    text("health", s.health);
    ok = ok && w.EndObject();
    if (!ok) return base::fail(errStateEncoding);
    return std::string(buf.GetString(), buf.GetSize());
}

std::string publicError(const base::Error& err) {
    if (err.is(base::errOtherLauncherOpen)) {
        return "Ya hay un lanzador abierto para esta instalación. Vuelve a su ventana desde la barra de tareas.";
    }
    if (err.is(base::errLabSchema)) {
        return "Esta instalación de laboratorio usa el esquema anterior. Prepara el kit nuevo en otra carpeta.";
    }
    if (err.is(base::errLauncherOutdated)) return failureMessage("update_required");
    if (err.is(base::errCredentialUnreadable)) return failureMessage("profile");
    return "Contacta al administrador si el problema continúa.";
}

std::string classifyError(const base::Error& err, std::string_view state) {
    if (err.is(base::errCredentialUnreadable)) return "profile";
    if (state == states::running) return err.is(base::errGameExitCode) ? "game" : "tracking";

    // First match wins: an error that wraps several of these takes the
    // earliest row.
    static const KindRow kRows[] = {
        {&base::errBadCredentials, nullptr, "invalid"},
        {&base::errTooManyAttempts, nullptr, "limited"},
        {&base::errLauncherOutdated, nullptr, "update_required"},
        {&base::errFreshNeedsEmptyFolder, nullptr, "folder"},
        {&base::errNoSpaceForUpdate, nullptr, "space"},
        {&base::errUpdateFailed, &base::errLabSchema, "unsafe"},
        {&base::errCloseGameBeforeUpdate, nullptr, "close_game"},
        {&base::errSignedIniMismatch, nullptr, "pryx_ini"},
        {&base::errMissingPrerequisites, nullptr, "prereq"},
        {&base::errElevationDeclined, nullptr, "elevation"},
        {&errClientAlreadyRunning, nullptr, "client_running"},
        {&errGameRunUsage, nullptr, "usage"},
    };
    for (const KindRow& row : kRows) {
        if (inChain(err, row)) return std::string(row.kind);
    }
    if (err.is(base::errGameFile) || err.is(base::errMissingGameFiles) || err.is(base::errNotFound)) {
        return "no_game";
    }
    return "network";
}

std::optional<std::string> refineFailureMessage(std::string_view kind, const base::Error& err) {
    if (kind == "prereq") {
        base::Error record = carrierOf(err, base::errMissingPrerequisites);
        if (!record) return std::nullopt;
        return PrerequisiteText(record.is(base::errVC80RuntimeMissing), record.is(base::errDirectXMissing));
    }
    if (kind == "unsafe") {
        if (!err.is(base::errLabSchema)) return std::nullopt;
        return publicError(err);
    }
    if (kind == "no_game") {
        base::Error record = carrierOf(err, base::errGameFile);
        if (!record) return std::nullopt;
        return record.text();
    }
    return std::nullopt;
}

appliedError applyWorkerError(Controller& model, const base::Error& err, bool cleanupFailed) {
    appliedError out;
    out.kind = classifyError(err, model.State);
    if (out.kind == "invalid" || out.kind == "limited") {
        out.rememberedRejected =
            out.kind == "invalid" && (model.State == states::ready || model.State == states::starting);
        if (!model.Event(out.kind)) model.Failure(out.kind);
        if (out.rememberedRejected && cleanupFailed) model.Message += " No se pudieron borrar los datos guardados.";
        return out;
    }
    model.Failure(out.kind);
    if (std::optional<std::string> text = refineFailureMessage(out.kind, err)) model.Message = std::move(*text);
    return out;
}

}  // namespace launcher
