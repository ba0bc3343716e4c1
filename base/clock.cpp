#include "base/clock.h"

namespace base {
namespace {
class SystemClock final : public Clock {
public:
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    MonoTime monoNow() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

WallTime ManualClock::wallNow() const {
    std::lock_guard lock(mu_);
    return wall_;
}

MonoTime ManualClock::monoNow() const {
    std::lock_guard lock(mu_);
    return mono_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
}

void ManualClock::setWall(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
}

}  // namespace base
