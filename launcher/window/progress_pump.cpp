#include "launcher/window/progress_pump.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace launcher {
namespace {

using namespace std::chrono_literals;

// How often a wait looks at a context that may end without notifying it.
constexpr std::chrono::milliseconds kPollSlice = 5ms;
// How often a pause looks at a clock that is moved by hand.
constexpr std::chrono::milliseconds kClockSlice = 1ms;

}  // namespace

bool sleepFor(const base::Context& ctx, std::chrono::nanoseconds d) {
    const base::Clock& clock = ctx.clock();
    const base::MonoTime until = clock.monoNow() + std::chrono::duration_cast<base::MonoTime::duration>(d);
    // The system clock moves with real time, so one wait covers the whole
    // pause; any other clock moves when told to and is looked at often.
    const bool realTime = &clock == &base::systemClock();
    for (;;) {
        if (ctx.done()) return false;
        base::MonoTime now = clock.monoNow();
        if (now >= until) return true;
        std::chrono::nanoseconds left = until - now;
        ctx.waitFor(realTime ? left : std::min<std::chrono::nanoseconds>(left, kClockSlice));
    }
}

eventQueue::eventQueue(std::size_t capacity) : capacity_(capacity) {}

bool eventQueue::put(const base::Context& ctx, uiEvent ev) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (ctx.done()) return false;
        if (items_.size() < capacity_) break;
        // Nothing notifies this wait when ctx ends, so it looks again soon.
        room_.wait_for(lock, kPollSlice);
    }
    items_.push_back(std::move(ev));
    return true;
}

bool eventQueue::tryPut(uiEvent ev) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(ev));
    return true;
}

std::optional<uiEvent> eventQueue::tryTake() {
    std::optional<uiEvent> out;
    {
        std::lock_guard lock(mu_);
        if (items_.empty()) return out;
        out.emplace(std::move(items_.front()));
        items_.pop_front();
    }
    room_.notify_all();
    return out;
}

std::size_t eventQueue::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

progressPump::progressPump(std::shared_ptr<eventQueue> queue, std::function<void()> wake, sleepFn sleep)
    : queue_(std::move(queue)), wake_(std::move(wake)), sleep_(sleep ? std::move(sleep) : sleepFn(sleepFor)) {}

void progressPump::report(uiEvent ev) {
    bool kick = false;
    {
        std::lock_guard lock(mu_);
        latest_ = std::move(ev);
        if (!kick_) kick = kick_ = true;
    }
    if (kick) kicked_.notify_one();
}

void progressPump::run(const base::Context& ctx) {
    for (;;) {
        uiEvent copy;
        {
            std::unique_lock lock(mu_);
            while (!kick_) {
                if (interrupted_ || ctx.done()) return;
                kicked_.wait_for(lock, kPollSlice);
            }
            kick_ = false;
            copy = latest_;
        }
        if (ctx.done()) return;
        // A full queue loses this report; a later one supersedes it.
        if (queue_->tryPut(std::move(copy)) && wake_) wake_();
        if (!sleep_(ctx, kProgressInterval)) return;
    }
}

void progressPump::interrupt() {
    {
        std::lock_guard lock(mu_);
        interrupted_ = true;
    }
    kicked_.notify_all();
}

uiEvent progressPump::latest() const {
    std::lock_guard lock(mu_);
    return latest_;
}

bool progressPump::kickPending() const {
    std::lock_guard lock(mu_);
    return kick_;
}

namespace {

// Owns the pump task; stopping it (or dropping the last stop action) ends
// and joins the task.
struct pumpTask {
    base::CancelFunc cancel;
    std::shared_ptr<progressPump> pump;
    std::mutex mu;
    std::thread thread;

    void stop() {
        std::lock_guard lock(mu);
        cancel();
        pump->interrupt();
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
    ~pumpTask() { stop(); }
};

}  // namespace

poster newPoster(const base::Context& ctx, std::shared_ptr<eventQueue> queue, std::function<void()> wake,
                 sleepFn sleep) {
    base::CancelScope scope = base::withCancel(ctx);
    auto pump = std::make_shared<progressPump>(queue, wake, std::move(sleep));
    auto task = std::make_shared<pumpTask>();
    task->cancel = scope.cancel;
    task->pump = pump;
    task->thread = std::thread([pump, pumpCtx = scope.ctx] { pump->run(pumpCtx); });

    poster out;
    out.post = [pump, queue = std::move(queue), wake = std::move(wake), ctx](uiEvent ev) {
        if (ev.progress) {
            pump->report(std::move(ev));
            return;
        }
        if (queue->put(ctx, std::move(ev)) && wake) wake();
    };
    out.stop = [task] { task->stop(); };
    return out;
}

}  // namespace launcher
