#include "launcher/entry/entry.h"

#include <atomic>
#include <optional>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "launcher/entry/log_detail.h"

namespace launcher {

using base::Error;

const Error errNotAvailable = Error::make("no disponible en esta compilacion");
const Error errMissingSettings = Error::make("falta orvel.ini");

Error notAvailable(std::string_view what) {
    return base::errorf("%s: %w", what, errNotAvailable);
}

namespace {
std::atomic<bool> fullVerification{false};
}  // namespace

bool fullVerificationMode() {
    return fullVerification.load();
}
void setFullVerificationMode(bool on) {
    fullVerification.store(on);
}

namespace {

// The process's arguments; a missing one reads as empty.
class commandLine {
public:
    explicit commandLine(std::span<const std::string> args) : args_(args) {}
    std::size_t size() const { return args_.size(); }
    std::string_view operator[](std::size_t i) const { return i < args_.size() ? std::string_view(args_[i]) : ""; }
    // Exactly count arguments (the program included), the first being flag.
    bool is(std::size_t count, std::string_view flag) const { return size() == count && (*this)[1] == flag; }

private:
    std::span<const std::string> args_;
};

// The publication check and the self-replacement helper: each does its one
// job and ends the process.
std::optional<int> helperCommand(const commandLine& args, const base::Path& exe, const EntryOps& ops) {
    if (args.is(4, "--check-catalog-games")) {
        if (ops.attachConsole) ops.attachConsole();
        if (Error err = ops.checkPublicationCatalog(exe, args[2], args[3])) {
            ops.writeStderr(err.text());
            return 1;
        }
        return 0;
    }
    if (args.is(5, "--apply") || args.is(5, "--recover")) {
        // The helper has no window; its lines and its failure go to the
        // launcher log when it can be opened (to standard error otherwise), so
        // that an administrator can tell why a hand-over failed.
        const bool logged = ops.openLog() == LogOpen::opened;
        if (Error err = ops.applyHelper(args[2], args[3], args[4], args[1] == "--recover")) {
            ops.log(base::format("error=helper detalle=%s", logDetail(err, args[2])));
            ops.message(
                "No se pudo completar la actualización. Cierra el juego y vuelve a abrir el lanzador. Si continúa, "
                "contacta al administrador.");
        }
        if (logged) ops.closeLog();
        return 0;
    }
    return std::nullopt;
}

// The player's maintenance commands: forget the remembered device, verify
// every installed file, restore the previous release.
std::optional<int> maintenanceCommand(const commandLine& args, const base::Path& root, const EntryOps& ops) {
    if (args.is(2, "--forget-account")) {
        bool failed = true;
        if (auto bytes = ops.readSettings(root)) {
            config c;
            failed = parseConfig(*bytes, c) || ops.forgetAccount(c);
        }
        if (failed) ops.message("No se pudo restablecer el acceso guardado. Contacta al administrador.");
        return 0;
    }

    setFullVerificationMode(args.is(2, "--verify-files"));
    if (fullVerificationMode()) {
        if (ops.attachConsole) ops.attachConsole();
        if (Error err = ops.verifyInstalledFiles(root)) {
            ops.writeStderr(err.text());
            return 1;
        }
        return 0;
    }

    if (args.is(2, "--rollback")) {
        if (Error err = ops.rollbackInstalledFiles(root)) {
            ops.message("No se pudo restaurar la version anterior.\r\n" + err.text());
        }
        return 0;
    }
    return std::nullopt;
}

// Finishes or undoes an interrupted transaction before orvel.ini is read
// (the file itself may be part of it). False when the process must end: the
// recovery failed, or a transaction that replaces the launcher went to the
// helper.
bool recoverBeforeSettings(const base::Path& root, const EntryOps& ops) {
    auto pending = ops.recoverPending(root);
    if (!pending) return true;
    if (pending->err) {
        ops.message("No se pudo recuperar la actualización pendiente.\r\n" + ops.publicError(pending->err));
        return false;
    }
    if (pending->pendingSelf) {
        if (ops.startHelper(root, "", "--recover")) {
            ops.message(
                "No se pudo completar la recuperación pendiente. Cierra el juego y vuelve a abrir el "
                "lanzador.");
        }
        return false;
    }
    return true;
}

// Opens the launcher log; false when the start must end.
bool openLauncherLog(const EntryOps& ops) {
    switch (ops.openLog()) {
        case LogOpen::folderUnavailable:
            ops.message(
                "No se pudo guardar el registro del lanzador en este perfil de Windows. Contacta al administrador.");
            return false;
        case LogOpen::fileUnavailable: return false;
        case LogOpen::opened: break;
    }
    return true;
}

}  // namespace

int productionMain(std::span<const std::string> argv, const EntryOps& ops) {
    const commandLine args(argv);

    // Everything below works relative to the executable's folder.
    auto exe = ops.executablePath();
    if (!exe) return 0;
    const base::Path root = exe->parent_path();

    if (auto status = helperCommand(args, *exe, ops)) return *status;

    // A new launcher started by the helper to prove its health.
    std::string handoffToken;
    std::int64_t minimumBuild = 0;
    if (args.is(4, "--boot-health")) {
        auto minimum = base::parseInt64(args[3]);
        if (!minimum) return 0;
        handoffToken = std::string(args[2]);
        minimumBuild = *minimum;
    }

    if (auto status = maintenanceCommand(args, root, ops)) return *status;

    // An updating build always takes the window path; a build without an
    // update key keeps the legacy run for any argument.
    const bool windowPath = args.size() < 2 || !handoffToken.empty() || ops.updating;
    if (!windowPath) return ops.legacyMain();

    // A launcher proving its health leaves the open transaction alone: the
    // helper waiting for it finishes or undoes it.
    if (handoffToken.empty() && !recoverBeforeSettings(root, ops)) return 0;

    if (!openLauncherLog(ops)) return 0;
    ops.log(base::format("build=%d", ops.build));

    Error err = ops.launcherMain(root, handoffToken, minimumBuild);
    if (err && !err.is(base::errCanceled)) {
        ops.log(base::format("error=startup detalle=%s", logDetail(err, base::pathText(root))));
        ops.message("No se pudo iniciar el lanzador.\r\n" + ops.publicError(err));
    }
    ops.closeLog();
    return 0;
}

Error launcherMain(const base::Path& root, std::string_view handoffToken, std::int64_t minimumBuild,
                   const WindowPathOps& ops) {
    auto bytes = ops.readSettings(root);
    if (!bytes) return errMissingSettings;
    config c;
    if (Error err = parseConfig(*bytes, c)) return err;

    if (c.Mode != "account") {
        // An updating build starts the game only through the window, after
        // the start-up update.
        if (ops.updating) return base::errUpdateFailed;
        return ops.run(root);
    }
    if (ops.build < minimumBuild) return base::errLauncherOutdated;

    auto lock = handoffToken.empty() ? ops.installLock(root) : ops.confirmBootstrapHandoff(root, handoffToken);
    if (!lock) return lock.error();

    auto scope = base::withCancel(base::Context::background());
    WindowStart start{root, std::move(c), std::move(*lock), std::nullopt, scope.ctx, scope.cancel};
    start.sequence = ops.activeSequence(root);
    Error err = ops.runWindow(start);
    scope.cancel();
    return err;
}

int legacyMain(const LegacyOps& ops) {
    auto exe = ops.executablePath();
    if (!exe) {
        ops.message("No se pudo localizar el lanzador. Contacta al administrador.");
        return 1;
    }
    const base::Path root = exe->parent_path();
    if (ops.openLog(root)) {
        ops.message("Extrae el paquete completo en una carpeta local con permiso de escritura.");
        return 1;
    }
    ops.log("INICIO UTC launcher minimo v1");
    if (Error err = ops.run(root)) {
        ops.log(base::format("ERROR %s", err.text()));
        ops.closeLog();
        ops.message("No se pudo iniciar Vuro. " + ops.publicError(err));
        return 1;
    }
    ops.log("FIN seguimiento; resultado=terminado, recorrido visual no verificado");
    ops.closeLog();
    return 0;
}

}  // namespace launcher
