#include "launcher/entry.h"

#include <atomic>

#include "base/format.h"
#include "base/shared_errors.h"
#include "base/text.h"

namespace launcher {

using base::Error;

const Error errNotAvailable = Error::make("no disponible en esta compilacion");
const Error errMissingSettings = Error::make("falta orvel.ini");

Error notAvailable(std::string_view what) { return base::errorf("%s: %w", what, errNotAvailable); }

namespace {
std::atomic<bool> fullVerification{false};
}  // namespace

bool fullVerificationMode() { return fullVerification.load(); }
void setFullVerificationMode(bool on) { fullVerification.store(on); }

int productionMain(std::span<const std::string> args, const EntryOps& ops) {
    const std::size_t argc = args.size();
    auto arg = [&](std::size_t i) -> std::string_view { return i < argc ? std::string_view(args[i]) : ""; };

    // 1. Everything below works relative to the executable's folder.
    auto exe = ops.executablePath();
    if (!exe) return 0;
    const base::Path root = exe->parent_path();

    // 2. Publication check of a signed catalog.
    if (argc == 4 && arg(1) == "--check-catalog-games") {
        if (Error err = ops.checkPublicationCatalog(*exe, arg(2), arg(3))) {
            ops.writeStderr(err.text());
            return 1;
        }
        return 0;
    }

    // 3. The self-replacement helper.
    if (argc == 5 && (arg(1) == "--apply" || arg(1) == "--recover")) {
        if (ops.applyHelper(arg(2), arg(3), arg(4), arg(1) == "--recover")) {
            ops.message(
                "No se pudo completar la actualización. Cierra el juego y vuelve a abrir el lanzador. Si continúa, "
                "contacta al administrador.");
        }
        return 0;
    }

    // 4. A new launcher started by the helper to prove its health.
    std::string handoffToken;
    std::int64_t minimumBuild = 0;
    if (argc == 4 && arg(1) == "--boot-health") {
        auto minimum = base::parseInt64(arg(3));
        if (!minimum) return 0;
        handoffToken = std::string(arg(2));
        minimumBuild = *minimum;
    }

    // 5. Forget the remembered device.
    if (argc == 2 && arg(1) == "--forget-account") {
        bool failed = true;
        if (auto bytes = ops.readSettings(root)) {
            config c;
            failed = parseConfig(*bytes, c) || ops.forgetAccount(c);
        }
        if (failed) ops.message("No se pudo restablecer el acceso guardado. Contacta al administrador.");
        return 0;
    }

    // 6. Full verification of the installed files.
    setFullVerificationMode(argc == 2 && arg(1) == "--verify-files");
    if (fullVerificationMode()) {
        if (Error err = ops.verifyInstalledFiles(root)) {
            ops.writeStderr(err.text());
            return 1;
        }
        return 0;
    }

    // 7. Restore the previous release.
    if (argc == 2 && arg(1) == "--rollback") {
        if (Error err = ops.rollbackInstalledFiles(root)) {
            ops.message("No se pudo restaurar la version anterior.\r\n" + err.text());
        }
        return 0;
    }

    // 8. An updating build always takes the window path; a build without an
    // update key keeps the legacy run for any argument.
    bool windowPath = argc < 2 || !handoffToken.empty() || ops.updating;
    if (!windowPath) return ops.legacyMain();

    // 9. Finish or undo an interrupted transaction before orvel.ini is read:
    // the file itself may be part of it.
    if (handoffToken.empty()) {
        if (auto pending = ops.recoverPending(root)) {
            if (pending->err) {
                ops.message("No se pudo recuperar la actualización pendiente.\r\n" + ops.publicError(pending->err));
                return 0;
            }
            if (pending->pendingSelf) {
                if (ops.startHelper(root, "", "--recover")) {
                    ops.message(
                        "No se pudo completar la recuperación pendiente. Cierra el juego y vuelve a abrir el "
                        "lanzador.");
                }
                return 0;
            }
        }
    }

    // 10.-11. The log.
    switch (ops.openLog()) {
        case LogOpen::folderUnavailable:
            ops.message(
                "No se pudo guardar el registro del lanzador en este perfil de Windows. Contacta al administrador.");
            return 0;
        case LogOpen::fileUnavailable:
            return 0;
        case LogOpen::opened:
            break;
    }
    ops.log(base::format("build=%d", ops.build));

    // 12.-13.
    Error err = ops.launcherMain(root, handoffToken, minimumBuild);
    if (err && !err.is(base::errCanceled)) {
        ops.log("error=startup");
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
