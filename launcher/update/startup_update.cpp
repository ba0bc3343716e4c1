#include "launcher/update/startup_update.h"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "launcher/entry/log_detail.h"
#include "orvelplan/fresh/fresh_install.h"
#include "orvelplan/slot/slot_activate.h"
#include "orvelplan/slot/slot_commit.h"
#include "orvelplan/slot/slot_plan.h"
#include "orvelplan/slot/slot_prepare.h"
#include "orvelplan/slot/slot_recover.h"
#include "orvelplan/slot/slot_retention.h"
#include "orvelplan/store/store_layout.h"

namespace launcher {

using base::Error;

namespace {

// The engine is closed on every way out of the one use it was opened for.
struct closeOnExit {
    orvelplan::Installer& in;
    ~closeOnExit() { in.Close(); }
};

// A failure of the update itself, with its cause still recognisable.
Error failedWith(Error cause) {
    return base::join({base::errUpdateFailed, std::move(cause)});
}

// An origin that could not be reached (or whose certificate was refused) is
// the service's fault, not the update's.
Error downloadFailure(Error err) {
    if (err.is(base::errCatalogDownload)) return base::errServiceUnavailable;
    return failedWith(std::move(err));
}

// The injected operations, refusing rather than crashing when one is missing.
Error gameClosed(const updateOps& ops, const base::Path& root) {
    return ops.checkClosed ? ops.checkClosed(root) : base::errUpdateFailed;
}

bool cancellation(const Error& err, const base::Context& ctx) {
    if (err.is(base::errCanceled)) return true;
    Error cause = ctx.cause();
    return cause && err.is(cause);
}

}  // namespace

std::string_view updatePhases::next(std::string_view p) {
    if (p == "instalacion") {
        installMode_ = true;
        return "install-prepare";
    }
    if (p == "paquetes") return "install-packs";
    if (p == "catalogos" || p == "inventario") return installMode_ ? "install-check" : "check";
    if (p == "stage") return installMode_ ? "install-files" : "download";
    if (p == "plan" || p == "preflight" || p == "movimientos" || p == "bootstrap") {
        return installMode_ ? "install-apply" : "apply";
    }
    if (p == "verificacion" || p == "validacion-activa") return installMode_ ? "install-verify" : "verify";
    return {};
}

std::string durationText(std::chrono::nanoseconds elapsed) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(elapsed + microseconds(500)).count();
    if (ms <= 0) return "0s";
    if (ms < 1000) return base::format("%dms", ms);
    std::string out;
    std::int64_t rest = ms;
    if (rest >= 3600000) {
        out += base::format("%dh", rest / 3600000);
        rest %= 3600000;
    }
    if (!out.empty() || rest >= 60000) {
        out += base::format("%dm", rest / 60000);
        rest %= 60000;
    }
    out += base::format("%d", rest / 1000);
    if (std::int64_t frac = rest % 1000) {
        std::string digits = base::format("%03d", frac);
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out + "s";
}

Error recoverUpdateBeforeConfig(const base::Path& root, orvelplan::Installer& in, const updateOps& ops) {
    auto current = in.Current();
    if (!current) return current.error();
    auto journal = in.checkedStat(orvelplan::store::kJournal);
    if (!journal) return journal.error();
    if (!*journal) return Error();
    if (!ops.installLock) return base::errUpdateFailed;
    auto lock = ops.installLock(root);
    if (!lock) return lock.error();
    Error err = gameClosed(ops, root);
    if (!err) err = orvelplan::Recover(in);
    lock->release();
    return err;
}

Error startupRelease::updateBeforeLogin(const base::Context& ctx, const base::Path& root, const postFn& post,
                                        const config& settings, const updateOps& ops) {
    auto opened = openUpdater(root, ops.settings);
    if (!opened) {
        // A build without a key does not update unless orvel.ini demands a
        // trusted origin.
        if (ops.settings.publicKeyHex.empty() && settings.Trust != "pki") return Error();
        // The player reads only that the update failed; why the engine would
        // not open (a malformed origin list, a missing key, a junction in
        // the folder) is the administrator's to read in the log.
        base::logf("error=updater detalle=%s", logDetail(opened.error(), base::pathText(root)));
        return base::errUpdateFailed;
    }
    orvelplan::Installer& in = *opened;
    closeOnExit closer{in};
    in.Context = ctx;

    // The callbacks may run on the engine's worker threads.
    struct phaseState {
        std::mutex mu;
        updatePhases phases;
        std::string current = "check";
    };
    auto state = std::make_shared<phaseState>();
    auto send = [post](uiEvent ev) {
        if (post) post(std::move(ev));
    };
    in.Options.UpdatePhase = [state, send](std::string_view phase) {
        base::logf("updater fase=%s", phase);
        std::string shown;
        {
            std::lock_guard lock(state->mu);
            std::string_view mapped = state->phases.next(phase);
            if (mapped.empty()) return;
            state->current = std::string(mapped);
            shown = state->current;
        }
        uiEvent ev;
        ev.phase = std::move(shown);
        send(std::move(ev));
    };
    in.Options.Staged = [](std::string_view, std::int64_t reused, std::int64_t downloaded) {
        base::logf("updater archivo reutilizados=%d descargados=%d", reused, downloaded);
    };
    in.Options.FileProgress = [state, send](std::int64_t files, std::int64_t fileTotal, std::int64_t done,
                                            std::int64_t total) {
        uiEvent ev;
        ev.progress = true;
        {
            std::lock_guard lock(state->mu);
            ev.phase = state->current;
        }
        ev.files = files;
        ev.fileTotal = fileTotal;
        ev.done = done;
        ev.total = total;
        send(std::move(ev));
    };

    if (Error err = gameClosed(ops, root)) return err;
    if (Error err = orvelplan::Recover(in)) return failedWith(std::move(err));
    auto current = in.Current();
    if (!current) return failedWith(current.error());

    uiEvent patch;
    patch.event = "patch";
    patch.phase = "check";
    patch.sequence = *current ? (*current)->anchor.sequence : 0;
    send(std::move(patch));

    in.Options.InstallProgress = [send](std::int64_t files, std::int64_t fileTotal, std::int64_t done,
                                        std::int64_t total) {
        uiEvent ev;
        ev.progress = true;
        ev.phase = "install-packs";
        ev.files = files;
        ev.fileTotal = fileTotal;
        ev.done = done;
        ev.total = total;
        send(std::move(ev));
    };
    if (Error err = orvelplan::InstallFromOrigin(in, ctx, ops.settings.releaseURL)) {
        return downloadFailure(std::move(err));
    }
    return prepareFromOrigin(ctx, root, in, ops.settings.releaseURL, ops);
}

Error startupRelease::prepareFromOrigin(const base::Context& ctx, const base::Path& root, orvelplan::Installer& in,
                                        std::string_view catalogURL, const updateOps& ops) {
    forget();
    orvelplan::prepareOutcome prepared = orvelplan::PrepareSlotFromOrigin(in, ctx, catalogURL);
    if (prepared.err) return downloadFailure(std::move(prepared.err));
    const orvelplan::Active& next = prepared.release.next;
    const orvelplan::Manifest& catalog = prepared.release.catalog;
    const bool outdated = ops.settings.build < catalog.min_launcher;

    // No plan: the active release is current and intact.
    const std::shared_ptr<orvelplan::slotPlan> plan = in.slotPrepared;
    if (!plan) {
        if (outdated) return base::errLauncherOutdated;
        logUpdateMeasurements(in);
        return rememberVerified(next, catalog);
    }

    if (!plan->selfChange()) {
        // Only a new launcher could run this release.
        if (outdated) return base::errLauncherOutdated;
        if (Error err = gameClosed(ops, root)) return err;
        if (Error err = orvelplan::Activate(in, next.release, next.anchor.sequence, next.anchor.digest, false)) {
            return failedWith(std::move(err));
        }
        logUpdateMeasurements(in);
        return rememberVerified(next, catalog);
    }

    // The plan replaces Vuro.exe: the helper applies it once this launcher
    // has gone, whatever min_launcher says, since it brings the new launcher.
    logUpdateMeasurements(in);
    if (Error err = gameClosed(ops, root)) return err;
    if (!ops.startHelper) return base::errUpdateFailed;
    if (Error err = ops.startHelper(root, plan->id, "--apply")) return err;
    return base::errRestartingUpdated;
}

base::Result<base::Path> startupRelease::activeDirContext(const base::Context& ctx, const base::Path& root,
                                                          const updateOps& ops) {
    auto opened = openUpdater(root, ops.settings);
    if (!opened) {
        if (!ops.settings.publicKeyHex.empty()) return base::fail(opened.error());
        return root;
    }
    orvelplan::Installer& in = *opened;
    closeOnExit closer{in};
    in.Context = ctx;
    return activeDirFor(in, root, ops);
}

base::Result<base::Path> startupRelease::activeDirFor(orvelplan::Installer& in, const base::Path& root,
                                                      const updateOps& ops) {
    auto current = in.Current();
    if (!current) return base::fail(current.error());
    if (!*current) {
        forget();
        return base::fail(base::errUpdateFailed);
    }
    const orvelplan::Active& active = **current;
    if (!verified || *verified != active) {
        forget();
        orvelplan::slotVerified checked = orvelplan::slotVerify(in, active);
        if (checked.err) return base::fail(checked.err);
        if (ops.settings.build < checked.catalog.min_launcher) return base::fail(base::errLauncherOutdated);
        if (Error err = rememberVerified(active, checked.catalog)) return base::fail(err);
        logUpdateMeasurements(in);
    }
    return base::cleanPath(root / base::pathFromText(active.release));
}

Error startupRelease::rememberVerified(const orvelplan::Active& release, const orvelplan::Manifest& catalog) {
    auto hashes = catalogGameHashes(catalog);
    if (!hashes) return hashes.error();
    verified = release;
    game = std::move(*hashes);
    return Error();
}

void reclaimUpdateRetention(const base::Context& ctx, const base::Path& root, const updaterSettings& settings) {
    auto opened = openUpdater(root, settings);
    if (!opened) return;
    orvelplan::Installer& in = *opened;
    closeOnExit closer{in};
    in.Context = ctx;
    // Timed on the context's clock, the one the window's scope runs on.
    const base::MonoTime start = ctx.clock().monoNow();
    // The helper copies this process made are left alone: it may be starting one.
    Error err = orvelplan::reclaimHandoverFiles(in, static_cast<std::uint32_t>(getpid()));
    if (!err || !cancellation(err, ctx)) err = base::join({std::move(err), orvelplan::ReclaimRetired(in)});
    if (err) {
        if (!cancellation(err, ctx)) base::logf("updater retencion pendiente: %v", err);
        return;
    }
    base::logf("updater retencion diferida duracion=%s", durationText(ctx.clock().monoNow() - start));
}

std::optional<PendingCheck> recoverPendingUpdate(const base::Path& root, const updateOps& ops) {
    auto in = openUpdater(root, ops.settings);
    if (!in) return std::nullopt;
    PendingCheck out;
    auto self = orvelplan::PendingSelf(*in);
    if (!self) {
        out.err = self.error();
    } else if (*self) {
        out.pendingSelf = true;
    } else {
        out.err = recoverUpdateBeforeConfig(root, *in, ops);
    }
    in->Close();
    return out;
}

std::optional<std::int64_t> activeReleaseSequence(const base::Path& root, const updaterSettings& settings) {
    auto in = openUpdater(root, settings);
    if (!in) return std::nullopt;
    auto active = in->Current();
    in->Close();
    if (!active || !*active) return std::nullopt;
    return (*active)->anchor.sequence;
}

}  // namespace launcher
