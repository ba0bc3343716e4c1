// How workers reach the window thread: a bounded queue of events, and per
// worker a post action with a progress pump that forwards only the newest
// progress report, at most one per interval of the window's clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "launcher/update/ui_event.h"

namespace launcher {

inline constexpr std::size_t kEventQueueCapacity = 64;
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Pauses d on ctx's clock; false when ctx ended first. A clock moved by hand
// is noticed within a few milliseconds of real time.
bool sleepFor(const base::Context& ctx, std::chrono::nanoseconds d);
using sleepFn = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)>;

// The window's event queue, shared by the workers and the window thread.
class eventQueue {
public:
    explicit eventQueue(std::size_t capacity = kEventQueueCapacity);

    // Waits for room until ctx ends; false (the event is dropped) when it
    // ended first.
    bool put(const base::Context& ctx, uiEvent ev);
    // Places ev only when there is room now.
    bool tryPut(uiEvent ev);
    // The oldest event, without waiting.
    std::optional<uiEvent> tryTake();
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }

private:
    mutable std::mutex mu_;
    std::condition_variable room_;
    std::deque<uiEvent> items_;
    std::size_t capacity_;
};

// Keeps the newest progress report of one worker and forwards it to the
// queue from its own task. report never waits.
class progressPump {
public:
    progressPump(std::shared_ptr<eventQueue> queue, std::function<void()> wake, sleepFn sleep = sleepFor);

    // Stores ev as the latest report and kicks the task unless a kick is
    // already pending.
    void report(uiEvent ev);
    // The task: forwards the latest report after each kick, then pauses one
    // interval; returns when ctx ends.
    void run(const base::Context& ctx);
    // Wakes a task waiting for a kick so that it sees its context ended.
    void interrupt();

    uiEvent latest() const;
    bool kickPending() const;

private:
    std::shared_ptr<eventQueue> queue_;
    std::function<void()> wake_;
    sleepFn sleep_;
    mutable std::mutex mu_;
    std::condition_variable kicked_;
    uiEvent latest_;
    bool kick_ = false;  // the one-token kick signal
    bool interrupted_ = false;
};

struct poster {
    postFn post;
    // Ends the pump task and waits for it. Safe to call more than once; the
    // post action stays usable afterwards (progress is then kept, not sent).
    std::function<void()> stop;
};

// A worker's post action and its pump task, under a scope derived from ctx.
// Progress reports go to the pump; any other event waits for room in queue
// (dropped silently once ctx ends) and then runs wake.
poster newPoster(const base::Context& ctx, std::shared_ptr<eventQueue> queue, std::function<void()> wake,
                 sleepFn sleep = sleepFor);

}  // namespace launcher
