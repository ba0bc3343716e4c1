#include "launcher/game/game_process.h"

#include <map>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/shared_errors.h"
#include "base/text.h"
#include "launcher/entry/log_detail.h"

namespace launcher {

const std::vector<std::string>& blockingProcessNames() {
    static const std::vector<std::string> names = {"vurogame.exe", "sarovinta.exe", "vexd.xoe", "spoldrv.exe"};
    return names;
}

namespace {

// One followed process. The launched handle stays owned by waitGameContext
// (its exit code must stay readable to the end), so an entry either owns its
// handle or points at the launched one.
struct followed {
    processHandle* handle = nullptr;
    processHandlePtr owned;
    fileTime born = 0;
};

class follower {
public:
    follower(const base::Context& ctx, processTable& table, processHandlePtr launched, const base::Path& gamePath,
             std::uint32_t session)
        : ctx_(ctx), table_(table), launched_(std::move(launched)), gamePath_(gamePath), session_(session) {}

    base::Error run() {
        processId pid0 = launched_->pid();
        auto born0 = table_.creation(*launched_);
        if (!born0) return born0.error();
        born0_ = *born0;
        followed_[pid0] = followed{launched_.get(), nullptr, born0_};
        base::logf("PID ShellExecute=%d creation_filetime=%d; seguimiento por ruta/sesion; no prueba lobby", pid0,
                   born0_);

        base::MonoTime lastSeen = ctx_.clock().monoNow();
        while (!ctx_.done()) {
            if (base::Error err = absorbScan()) return err;
            bool running = false;
            if (base::Error err = pollFollowed(running)) return err;
            if (running) {
                lastSeen = ctx_.clock().monoNow();
            } else if (launchedEnded_ && ctx_.clock().monoNow() - lastSeen >= kGameQuietPeriod) {
                base::logf(
                    "sin cliente observado durante 10s; codigo_final=%d (proceso mas nuevo); no prueba salida de "
                    "Pryx ni de procesos fuera de ventana",
                    finalCode_);
                if (exitRecorded_ && finalCode_ == 0) return {};
                return base::errorf("%w: codigo %d del proceso mas nuevo; ver codigos por PID en launcher.log",
                                    base::errGameExitCode, finalCode_);
            }
            table_.pause(ctx_, kGamePollInterval);
        }
        return ctx_.cause();
    }

private:
    base::Error absorbScan() {
        auto found = table_.scan(gamePath_, session_);
        if (!found) return found.error();
        for (auto& [pid, obs] : *found) {
            auto f = followed_.find(pid);
            if (f != followed_.end() && f->second.born == obs.born) continue;  // handle closes here
            auto e = ended_.find(pid);
            if (e != ended_.end() && e->second == obs.born) continue;
            if (obs.born < born0_) {
                return base::Error::make("aparecio proceso anterior al lanzamiento; seguimiento ambiguo");
            }
            if (f != followed_.end()) {
                // The identifier was reused, so the process we followed under
                // it has ended: settle it before following the new one, or its
                // exit (and the launched process's end) would be lost.
                if (base::Error err = settle(pid, f->second)) return err;
            }
            base::logf(
                "cliente observado PID=%d creation_filetime=%d ruta=<paquete> sesion=%d (correlacion, no "
                "ownership)",
                pid, obs.born, session_);
            followed entry;
            entry.handle = obs.handle.get();
            entry.owned = std::move(obs.handle);
            entry.born = obs.born;
            followed_[pid] = std::move(entry);
        }
        return {};
    }

    base::Error pollFollowed(bool& running) {
        for (auto it = followed_.begin(); it != followed_.end();) {
            auto state = it->second.handle->poll();
            if (!state) return state.error();
            if (*state == kWaitTimeout) {
                running = true;
                ++it;
                continue;
            }
            if (*state != kWaitEnded) return base::errorf("espera PID %d inesperada: %d", it->first, *state);
            if (base::Error err = settle(it->first, it->second)) return err;
            it = followed_.erase(it);
        }
        return {};
    }

    // Records the exit of an ended process and moves it to the ended set; the
    // caller removes it from the followed set.
    base::Error settle(processId pid, followed& f) {
        auto code = f.handle->exitCode();
        if (!code) return code.error();
        base::logf("salida PID=%d codigo=%d", pid, *code);
        if (!exitRecorded_ || f.born >= newestBorn_) {
            finalCode_ = *code;
            newestBorn_ = f.born;
            exitRecorded_ = true;
        }
        ended_[pid] = f.born;
        if (f.handle == launched_.get()) launchedEnded_ = true;
        f.owned.reset();
        return {};
    }

    const base::Context& ctx_;
    processTable& table_;
    processHandlePtr launched_;
    base::Path gamePath_;
    std::uint32_t session_;
    fileTime born0_ = 0;
    std::map<processId, followed> followed_;
    std::map<processId, fileTime> ended_;
    bool exitRecorded_ = false;
    bool launchedEnded_ = false;
    std::uint32_t finalCode_ = 0;
    fileTime newestBorn_ = 0;
};

}  // namespace

base::Error waitGameContext(const base::Context& ctx, processTable& table, processHandlePtr launched,
                            const base::Path& gamePath, std::uint32_t session) {
    if (!launched) return base::errorf("%w: sin proceso lanzado", base::errInvalid);
    follower f(ctx, table, std::move(launched), gamePath, session);
    return f.run();
}

base::Error checkClosed(processTable& table, const base::Path& root) {
    std::string prefix = base::asciiLower(cleanWindowsPath(base::pathText(root)));
    if (!prefix.ends_with('\\')) prefix += '\\';
    auto running = table.images(blockingProcessNames());
    if (!running) return running.error();
    for (const runningImage& img : *running) {
        if (base::asciiLower(cleanWindowsPath(img.path)).starts_with(prefix)) return base::errCloseGameBeforeUpdate;
    }
    return {};
}

}  // namespace launcher
