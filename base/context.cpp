#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

const Error errCanceled = Error::make("context canceled");
const Error errDeadlineExceeded = Error::make("context deadline exceeded");

struct Context::State {
    const Clock* clock = nullptr;
    std::shared_ptr<State> parent;
    std::optional<MonoTime> deadline;
    bool cancellable = true;

    mutable std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    Error err;
    Error cause;
    std::vector<std::weak_ptr<State>> children;

    void end(const Error& why, const Error& because) {
        std::vector<std::shared_ptr<State>> kids;
        {
            std::lock_guard lock(mu);
            if (ended) return;
            ended = true;
            err = why;
            cause = because;
            for (auto& w : children) {
                if (auto k = w.lock()) kids.push_back(std::move(k));
            }
            children.clear();
        }
        cv.notify_all();
        for (auto& k : kids) k->end(why, because);
    }

    // Deadlines are noticed when somebody looks.
    void checkDeadline() {
        if (deadline && clock->monoNow() >= *deadline) end(errDeadlineExceeded, errDeadlineExceeded);
    }

    bool isEnded() {
        checkDeadline();
        std::lock_guard lock(mu);
        return ended;
    }
};

Context Context::background(const Clock& clock) {
    auto s = std::make_shared<State>();
    s->clock = &clock;
    s->cancellable = false;
    return Context(std::move(s));
}

bool Context::done() const { return s_->isEnded(); }

Error Context::err() const {
    s_->checkDeadline();
    std::lock_guard lock(s_->mu);
    return s_->err;
}

Error Context::cause() const {
    s_->checkDeadline();
    std::lock_guard lock(s_->mu);
    return s_->cause;
}

std::optional<MonoTime> Context::deadline() const { return s_->deadline; }

const Clock& Context::clock() const { return *s_->clock; }

void Context::wait() const {
    while (!waitFor(std::chrono::hours(1))) {
    }
}

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
    // Wake at least every 50 ms to notice a deadline on a clock that moves
    // by hand; with the real clock the wait ends right at the deadline.
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        s_->checkDeadline();
        std::unique_lock lock(s_->mu);
        if (s_->ended) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        auto slice = std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(50));
        if (s_->deadline) {
            auto left = *s_->deadline - s_->clock->monoNow();
            slice = std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0), std::min<std::chrono::nanoseconds>(slice, left));
        }
        s_->cv.wait_for(lock, slice);
    }
}

void CancelFunc::operator()(Error cause) const {
    if (!s_) return;
    s_->end(errCanceled, cause ? cause : errCanceled);
}

namespace {
std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
    auto s = std::make_shared<Context::State>();
    s->clock = parent->clock;
    s->parent = parent;
    s->deadline = parent->deadline;
    return s;
}

void attach(const std::shared_ptr<Context::State>& parent, const std::shared_ptr<Context::State>& kid) {
    if (!parent->cancellable) return;
    parent->checkDeadline();
    Error err, cause;
    {
        std::lock_guard lock(parent->mu);
        if (!parent->ended) {
            std::erase_if(parent->children, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
            parent->children.push_back(kid);
            return;
        }
        err = parent->err;
        cause = parent->cause;
    }
    kid->end(err, cause);
}
}  // namespace

CancelScope withCancel(const Context& parent) {
    auto s = child(parent.s_);
    attach(parent.s_, s);
    return CancelScope{Context(s), CancelFunc(s)};
}

CancelScope withDeadline(const Context& parent, MonoTime deadline) {
    auto s = child(parent.s_);
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
    attach(parent.s_, s);
    s->checkDeadline();
    return CancelScope{Context(s), CancelFunc(s)};
}

CancelScope withTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
    return withDeadline(parent, parent.clock().monoNow() + std::chrono::duration_cast<MonoTime::duration>(timeout));
}

}  // namespace base
