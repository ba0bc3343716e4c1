// Cancellation contexts: a tree of scopes that end by cancellation (with a
// cause) or by a deadline. Ending a scope ends every scope derived from it.
// Deadlines are read from the context's Clock, so tests can move time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace base {

extern const Error errCanceled;
extern const Error errDeadlineExceeded;

class CancelFunc;

class Context {
public:
    // The root: never ends. Uses the system clock unless one is given.
    static Context background(const Clock& clock = systemClock());

    bool done() const;
    // errCanceled or errDeadlineExceeded once ended, else success.
    Error err() const;
    // The cause given to cancel (errCanceled when none was given), the
    // deadline error, or success while the context runs.
    Error cause() const;
    std::optional<MonoTime> deadline() const;
    const Clock& clock() const;

    // Blocks until the context ends.
    void wait() const;
    // Blocks until the context ends or the timeout (real time) passes;
    // returns done().
    bool waitFor(std::chrono::nanoseconds timeout) const;

    struct State;

private:
    friend class CancelFunc;
    friend struct CancelScope withCancel(const Context&);
    friend struct CancelScope withDeadline(const Context&, MonoTime);
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

class CancelFunc {
public:
    CancelFunc() = default;
    // Ends the context and its descendants; the first cause wins. An empty
    // cause means plain cancellation (errCanceled).
    void operator()(Error cause = Error()) const;

private:
    friend struct CancelScope withCancel(const Context&);
    friend struct CancelScope withDeadline(const Context&, MonoTime);
    explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
    std::shared_ptr<Context::State> s_;
};

struct CancelScope {
    Context ctx;
    CancelFunc cancel;
};

CancelScope withCancel(const Context& parent);
// Ends at the deadline on the parent's clock, or earlier with the parent.
CancelScope withDeadline(const Context& parent, MonoTime deadline);
CancelScope withTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace base
