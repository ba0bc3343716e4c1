// The preparation watchdog: a long preparation or first installation is
// cancelled with "actualizacion sin progreso" when nothing has moved for the
// limit (600 s in production). Work signals progress; a signal never blocks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"

namespace orvelplan {

inline constexpr std::chrono::seconds kPrepareWatchdogLimit{600};

class prepareWatchdog {
public:
    // Derives a cancellable context from parent; the limit runs on the
    // parent's clock.
    prepareWatchdog(const base::Context& parent, std::chrono::nanoseconds limit);
    ~prepareWatchdog();  // stops
    prepareWatchdog(const prepareWatchdog&) = delete;
    prepareWatchdog& operator=(const prepareWatchdog&) = delete;

    const base::Context& context() const { return ctx_; }
    // Restarts the limit. A one-slot mailbox: a signal sent while one is
    // pending is dropped.
    std::function<void()> progress() const;
    // Cancels the context without a cause of its own and waits for the task.
    void stop();

private:
    struct State;
    std::shared_ptr<State> s_;
    base::Context ctx_;
};

}  // namespace orvelplan
