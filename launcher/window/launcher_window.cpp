#include "launcher/window/launcher_window.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "launcher/entry/build_settings.h"
#include "launcher/entry/log_detail.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using base::Error;

constexpr std::chrono::seconds kHealthInterval = 60s;

bool canceled(const Error& err) {
    return err.is(base::errCanceled);
}

// An empty trust mode is the pinned key.
std::string_view trustMode(const config& c) {
    return c.Trust.empty() ? std::string_view("spki") : c.Trust;
}

bool serviceChanged(const config& a, const config& b) {
    return a.ServiceURL != b.ServiceURL || a.SPKI != b.SPKI || trustMode(a) != trustMode(b);
}

// Counts never go back within a phase, even when reports arrive out of
// order; the totals follow the newest report.
void advance(uiProgress& p, const uiEvent& ev) {
    p.files = std::max(p.files, ev.files);
    p.done = std::max(p.done, ev.done);
    p.fileTotal = ev.fileTotal;
    p.total = ev.total;
}

// Runs at scope exit.
template <class F>
struct atExit {
    F f;
    ~atExit() { f(); }
};
template <class F>
atExit(F) -> atExit<F>;

}  // namespace

// ---- taskSignal ----

void taskSignal::set() {
    {
        std::lock_guard lock(mu_);
        set_ = true;
    }
    cv_.notify_all();
}

bool taskSignal::isSet() const {
    std::lock_guard lock(mu_);
    return set_;
}

bool taskSignal::wait(const base::Context& ctx) const {
    std::unique_lock lock(mu_);
    while (!set_) {
        if (ctx.done()) return false;
        // The scope does not notify this wait when it ends.
        cv_.wait_for(lock, 5ms);
    }
    return true;
}

void taskSignal::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return set_; });
}

// ---- accountReadyEvent ----

uiEvent accountReadyEvent(const windowOps& ops, const config& settings) {
    uiEvent ev;
    base::Result<storedDevice> stored = ops.storedAccount(settings);
    if (!stored) {
        if (stored.error().is(base::errNeedCredentials)) {
            ev.event = "ready";
        } else {
            ev.err = stored.error();
        }
        return ev;
    }
    // Only the name is needed here.
    stored->key.wipe();
    ev.event = "device_ready";
    ev.accountText = SavedAccountText(stored->username);
    return ev;
}

// ---- the record ----

launcherWindow::launcherWindow(WindowStart& start, windowOps o)
    : queue(std::make_shared<eventQueue>()),
      ctx(start.ctx),
      cancel(start.cancel),
      root(start.root),
      c(start.settings),
      sequence(start.sequence.value_or(0)),
      lock(std::move(start.lock)),
      ops(std::move(o)) {}

launcherWindow::~launcherWindow() {
    end();
}

void launcherWindow::spawn(std::vector<task>& into, std::function<void()> body) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread t([finished, body = std::move(body)] {
        body();
        finished->store(true);
    });
    into.push_back(task{std::move(t), std::move(finished)});
}

void launcherWindow::reap(std::vector<task>& tasks, bool all) {
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (all || it->finished->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = tasks.erase(it);
        } else {
            ++it;
        }
    }
}

void launcherWindow::end() {
    if (ended_) return;
    ended_ = true;
    cancel();
    cancelHealth();
    reap(workers_, true);
    reap(healthTasks_, true);
    // The reclaim works in the folder: it must be over before another
    // process may take the lock.
    if (retentionThread_.joinable()) retentionThread_.join();
    lock.release();
}

// ---- window messages ----

void launcherWindow::destroyWindow() {
    if (destroyed_) return;
    destroyed_ = true;
    pageReady = false;
    if (ops.destroy) ops.destroy();
}

void launcherWindow::workerDone(std::uintptr_t generation) {
    if (closing && generation == workerID) destroyWindow();
}

void launcherWindow::painted() {
    if (closing) return;
    if (ops.showMain) ops.showMain();
    if (ops.focusWeb) ops.focusWeb();
    base::logf("webview2 ventana=lista arrastre_nativo=%t", ops.nativeDrag ? ops.nativeDrag() : false);
    startHealth();
    start();
}

void launcherWindow::requestClose() {
    if (closing) return;
    closing = true;
    cancel();
    if (!busy) {
        destroyWindow();
    } else {
        // The page shows "Cerrando" until the worker's done message.
        render();
    }
}

void launcherWindow::restoreAfterGame(bool gameExited) {
    if (ops.show) ops.show(gameExited ? windowShow::restore : windowShow::showNoActivate);
}

void launcherWindow::webFailed(Error err) {
    base::logf("webview: %v", err);
    windowError = std::move(err);
    if (ops.postMessage) ops.postMessage(msgClose, 0);
}

// ---- render ----

void launcherWindow::render() {
    if (!pageReady || !ops.webExists || !ops.webExists()) return;
    webState s = presentState(model.State, model.Message, model.Tone, model.Retryable, busy, closing, progress);
    s.account = accountText;
    s.saved = saved;
    s.canForget = saved && !busy && !closing;
    s.canVerify = sequence >= 1 && !busy && !closing;
    s.hasFolder = !activeDir.empty() && !closing;
    s.nativeDrag = ops.nativeDrag ? ops.nativeDrag() : false;
    s.previewMenu = previewMenu;
    s.sequence = sequence;
    s.health = health;
    base::Result<std::string> json = encodeWebState(s);
    if (!json) return;
    std::int32_t hr = ops.postJSON(*json);
    if (hr < 0) {
        Error err = base::hresultError("enviar estado", hr);
        if (!closing) webFailed(std::move(err));
    }
}

// ---- commands ----

void launcherWindow::handleCommand(const webCommand& cmd) {
    const std::string& type = cmd.Type;
    // Commands that count whatever the page shows.
    if (type == "drag") {
        if (!(ops.nativeDrag && ops.nativeDrag())) ops.postMessage(msgDrag, 0);
        return;
    }
    if (type == "close") {
        ops.postMessage(msgClose, 0);
        return;
    }
    if (type == "ready") {
        if (!pageReady && !closing) {
            pageReady = true;
            render();
        }
        return;
    }
    if (type == "painted") {
        if (pageReady && !pagePainted && !closing) {
            pagePainted = true;
            ops.postMessage(msgPainted, 0);
        }
        return;
    }
    if (type == "minimize") {
        if (ops.show) ops.show(windowShow::minimize);
        return;
    }

    if (!pagePainted || closing) return;
    if (type == "play") {
        if (model.State == states::ready && !busy) play(cmd);
    } else if (type == "login") {
        if (model.State == states::credentials && !busy) play(cmd);
    } else if (type == "retry") {
        if (!busy && model.Event("retry")) start();
    } else if (type == "change" || type == "forget") {
        accountAction(cmd);
    } else if (type == "verify") {
        if (!busy && sequence >= 1) verifyFiles();
    } else if (type == "folder") {
        if (!activeDir.empty() && ops.shellOpen(base::pathText(activeDir))) {
            base::logf("webview: error al abrir carpeta");
        }
    } else if (type == "site") {
        // A build without an address (or with one the shell must not get)
        // opens nothing: an empty target means something different on every
        // machine.
        if (Error err = checkSiteURL(ops.siteURL)) {
            base::logf("webview: sitio sin abrir detalle=%s", logDetail(err, ""));
        } else if (ops.shellOpen(ops.siteURL)) {
            base::logf("webview: error al abrir sitio");
        }
    }
}

void launcherWindow::accountAction(const webCommand& cmd) {
    if (busy || closing || root.empty()) return;
    if (cmd.Type == "forget" && !saved) return;
    if (cmd.Type == "change" && model.State != states::ready) return;
    if (cmd.Type == "forget") {
        if (ops.forgetAccess(cmd.Origin, c)) {
            model.Message = forgetFailedMessage;
            model.Tone = toneError;
            render();
            return;
        }
        saved = false;
        accountText.clear();
    }
    (void)model.Event("change");
    render();
}

// ---- workers ----

launcher::poster launcherWindow::makePoster(std::uint32_t generation) {
    auto postMessage = ops.postMessage;
    launcher::poster p = newPoster(
        ctx, queue, [postMessage] { postMessage(msgDrain, 0); }, ops.sleep);
    p.post = [inner = std::move(p.post), generation](uiEvent ev) {
        ev.workerID = generation;
        inner(std::move(ev));
    };
    return p;
}

void launcherWindow::startWorker(workFn work) {
    if (busy || closing) return;
    busy = true;
    ++workerID;
    // The page sees the button disabled before any work starts.
    render();
    std::uint32_t generation = workerID;
    launcher::poster p = makePoster(generation);
    reap(workers_, false);
    spawn(workers_,
          [p = std::move(p), work = std::move(work), workerCtx = ctx, postMessage = ops.postMessage, generation] {
              atExit done{[&] { postMessage(msgWorkerDone, generation); }};
              uiEvent final = work(p.post, workerCtx);
              final.finished = true;
              p.post(std::move(final));
              p.stop();
          });
}

void launcherWindow::start() {
    if (busy || closing) return;
    progress = uiProgress{};
    startWorker([o = &ops, settings = c, gameRoot = root](const postFn& post, const base::Context& wctx) {
        uiEvent out;
        if (Error err = o->updateBeforeLogin(wctx, gameRoot, post, settings)) {
            // An updated launcher has been started: not a failure, this
            // window closes.
            if (err.is(base::errRestartingUpdated)) {
                out.restart = true;
            } else {
                out.err = std::move(err);
            }
            return out;
        }
        base::Result<base::Path> dir = o->activeDirContext(wctx, gameRoot);
        if (!dir) {
            out.err = dir.error();
            return out;
        }
        std::int64_t seq = 0;
        std::optional<verifiedGame> verified = o->verifiedRelease ? o->verifiedRelease() : std::nullopt;
        if (verified) {
            seq = verified->sequence;
            if (Error err = o->verifyGameBinaries(*dir, verified->hashes.game, verified->hashes.mods)) {
                out.err = std::move(err);
                return out;
            }
        }
        base::Result<std::string> bytes = o->readSettings(*dir);
        if (!bytes) {
            out.err = bytes.error();
            return out;
        }
        auto next = std::make_shared<config>();
        if (parseConfig(*bytes, *next) || next->Mode != "account") {
            out.err = base::errUpdateFailed;
            return out;
        }
        out = accountReadyEvent(*o, *next);
        out.configuration = next;
        out.activeDir = base::pathText(*dir);
        out.sequence = seq;
        return out;
    });
}

void launcherWindow::play(const webCommand& cmd) {
    if (busy || closing) return;
    const bool enrol = model.State == states::credentials;
    if (!model.Event("play")) return;
    // The worker's own copy; its password is wiped right after use.
    auto copy = std::make_shared<webCommand>(cmd);
    startWorker([o = &ops, copy, settings = c, gameRoot = root, enrol](const postFn& post, const base::Context& wctx) {
        atExit wipeCopy{[&] {
            base::wipe(copy->Username);
            base::wipe(copy->Password);
        }};
        uiEvent out;
        base::SecretBytes key;  // zeroed on every way out
        if (enrol) {
            base::Result<base::SecretBytes> enrolled =
                o->enrollDevice(wctx, copy->Username, copy->Password, copy->Remember, settings);
            base::wipe(copy->Username);
            base::wipe(copy->Password);
            if (!enrolled) {
                out.err = enrolled.error();
                return out;
            }
            key = std::move(*enrolled);
            uiEvent ev;
            ev.event = "enrolled";
            ev.saved = copy->Remember;
            post(std::move(ev));
        } else {
            base::Result<storedDevice> stored = o->storedAccount(settings);
            if (!stored) {
                // The remembered access vanished: sign in again.
                out.err = stored.error().is(base::errNeedCredentials) ? base::errBadCredentials : stored.error();
                return out;
            }
            key = std::move(stored->key);
        }

        base::Result<base::Path> dir = o->activeDirContext(wctx, gameRoot);
        if (!dir) {
            out.err = dir.error();
            return out;
        }
        std::optional<gameBinaryHashes> hashes;
        if (o->verifiedRelease) {
            if (std::optional<verifiedGame> v = o->verifiedRelease()) hashes = v->hashes;
        }
        accountIdentity identity{settings, std::move(key)};
        gameEventFn onEvent = [&post](std::string_view name) {
            uiEvent ev;
            ev.event = std::string(name);
            post(std::move(ev));
        };
        Error err = o->runWithManagedEvents(wctx, *dir, onEvent, hashes, &identity);
        identity.deviceKey.wipe();
        if (err) {
            out.err = err;
            out.gameExited = err.is(base::errGameExitCode);
            // An enrolment that was not to be remembered left nothing to forget.
            if (!(enrol && !copy->Remember) && o->forgetRejectedAccess(err, settings)) out.cleanupFailed = true;
            return out;
        }
        // Back to the saved-account or the credentials view.
        out = accountReadyEvent(*o, settings);
        out.gameExited = true;
        return out;
    });
}

void launcherWindow::verifyFiles() {
    if (busy || closing) return;
    verifyReturn = model;
    model = Controller{};
    (void)model.Event("patch");
    progress = uiProgress{};
    progress.phase = "verify";
    startWorker([o = &ops, gameRoot = root, reclaim = retention](const postFn& post, const base::Context& wctx) {
        uiEvent out;
        // The reclaim and the verification must not work in the folder at once.
        if (reclaim && !reclaim->wait(wctx)) {
            out.err = wctx.err();
            return out;
        }
        orvelplan::FileCountProgress onProgress = [&post](std::int64_t files, std::int64_t fileTotal, std::int64_t,
                                                          std::int64_t) {
            uiEvent ev;
            ev.progress = true;
            ev.phase = "verify";
            ev.files = files;
            ev.fileTotal = fileTotal;
            post(std::move(ev));
        };
        Error err = o->verifyActiveFiles(wctx, gameRoot, onProgress);
        if (err && !err.is(base::errCloseGameBeforeUpdate) && !canceled(err)) {
            err = base::join({base::errUpdateFailed, err});
        }
        out.verifiedFiles = !err;
        out.err = std::move(err);
        return out;
    });
}

void launcherWindow::startHealth() {
    cancelHealth();
    reap(healthTasks_, false);
    base::CancelScope scope = base::withCancel(ctx);
    cancelHealth = scope.cancel;
    ++healthID;
    health.clear();
    spawn(healthTasks_, [o = &ops, settings = c, id = healthID, q = queue, hctx = scope.ctx] {
        for (;;) {
            uiEvent ev;
            ev.health = o->serviceOnline(hctx, settings) ? "online" : "offline";
            ev.healthID = id;
            if (!q->put(hctx, std::move(ev))) return;
            o->postMessage(msgDrain, 0);
            if (!o->sleep(hctx, kHealthInterval)) return;
        }
    });
}

void launcherWindow::startRetention() {
    retention = std::make_shared<taskSignal>();
    retentionThread_ = std::thread([o = &ops, rctx = ctx, gameRoot = root, done = retention] {
        if (o->reclaimUpdateRetention) o->reclaimUpdateRetention(rctx, gameRoot);
        done->set();
    });
}

// ---- drain ----

void launcherWindow::applyError(const uiEvent& ev) {
    appliedError applied = applyWorkerError(model, ev.err, ev.cleanupFailed);
    if (applied.rememberedRejected) {
        accountText.clear();
        saved = ev.cleanupFailed;
    }
    base::logf("error=%s detalle=%s", applied.kind, logDetail(ev.err, base::pathText(root)));
}

void launcherWindow::drain() {
    if (closing) return;
    while (std::optional<uiEvent> item = queue->tryTake()) {
        uiEvent& ev = *item;
        // Late or stale progress: the worker has ended, another one runs,
        // or nothing is being updated.
        if (ev.progress && !(busy && ev.workerID == workerID && model.State == states::updating)) continue;
        if (ev.restart) {
            requestClose();
            return;
        }
        const bool wasRunning = model.State == states::running;
        if (ev.finished) busy = false;
        if (!ev.health.empty() && ev.healthID == healthID) health = ev.health;
        if (ev.configuration) {
            const bool changed = serviceChanged(*ev.configuration, c);
            c = *ev.configuration;
            activeDir = base::pathFromText(ev.activeDir);
            sequence = ev.sequence.value_or(0);
            if (changed) startHealth();
        }
        if (ev.saved) {
            saved = *ev.saved;
            accountText.clear();
        }
        if (ev.event == "patch") {
            sequence = ev.sequence.value_or(0);
        } else if (ev.event == "ready") {
            saved = false;
            accountText.clear();
        } else if (ev.event == "device_ready") {
            saved = true;
            accountText = ev.accountText;
        }
        if (!ev.event.empty() && model.Event(ev.event)) base::logf("estado=%s", model.State);
        if (!wasRunning && model.State == states::running && ops.show) ops.show(windowShow::minimize);
        if (model.State == states::updating) {
            if (ev.progress) {
                // Another phase's report: dropped, nothing to show.
                if (ev.phase != progress.phase) continue;
                advance(progress, ev);
            } else if (!ev.phase.empty() && ev.phase != progress.phase) {
                progress = uiProgress{};
                progress.phase = ev.phase;
            }
        }
        if ((ev.event == "started" || ev.event == "ready" || ev.event == "device_ready") && !retention &&
            ops.updating) {
            startRetention();
        }
        if (ev.verifiedFiles) {
            model = verifyReturn;
            model.Message = filesVerifiedMessage;
            model.Tone = toneSuccess;
        }
        if (ev.err && !canceled(ev.err)) applyError(ev);
        render();
        if (wasRunning && ev.finished && !closing) restoreAfterGame(ev.gameExited);
    }
}

}  // namespace launcher
