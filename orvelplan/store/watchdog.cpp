#include "orvelplan/store/watchdog.h"

#include <atomic>
#include <thread>

#include "base/shared_errors.h"

namespace orvelplan {

struct prepareWatchdog::State {
    explicit State(base::CancelScope sc) : scope(std::move(sc)) {}
    base::CancelScope scope;
    std::chrono::nanoseconds limit;
    std::atomic<bool> pending{false};
    std::thread task;
};

prepareWatchdog::prepareWatchdog(const base::Context& parent, std::chrono::nanoseconds limit)
    : s_(std::make_shared<State>(base::withCancel(parent))), ctx_(s_->scope.ctx) {
    s_->limit = limit;
    std::shared_ptr<State> s = s_;
    // The limit runs from now, not from whenever the task gets going.
    const base::MonoTime start = ctx_.clock().monoNow();
    s_->task = std::thread([s, start] {
        const base::Clock& clock = s->scope.ctx.clock();
        auto started = start;
        // Looks every few milliseconds so a clock moved by hand is noticed.
        while (!s->scope.ctx.waitFor(std::chrono::milliseconds(5))) {
            if (s->pending.exchange(false)) {
                started = clock.monoNow();
                continue;
            }
            if (clock.monoNow() - started >= s->limit) {
                // A signal that arrived meanwhile still counts as progress.
                if (s->pending.exchange(false)) {
                    started = clock.monoNow();
                    continue;
                }
                s->scope.cancel(base::errUpdateStalled);
                return;
            }
        }
    });
}

prepareWatchdog::~prepareWatchdog() { stop(); }

std::function<void()> prepareWatchdog::progress() const {
    std::shared_ptr<State> s = s_;
    return [s] { s->pending.store(true); };
}

void prepareWatchdog::stop() {
    if (!s_) return;
    s_->scope.cancel();
    if (s_->task.joinable()) s_->task.join();
}

}  // namespace orvelplan
