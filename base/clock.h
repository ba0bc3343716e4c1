// Time source. Production code takes a Clock so tests can move time by hand.
#pragma once

#include <chrono>
#include <mutex>

namespace base {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime wallNow() const = 0;  // UTC wall time, for log lines and expiries
    virtual MonoTime monoNow() const = 0;  // monotonic, for deadlines and intervals
};

// The real clocks of the machine.
const Clock& systemClock();

// A clock that moves only when told to; safe for concurrent use.
class ManualClock : public Clock {
public:
    explicit ManualClock(WallTime wall = WallTime{}, MonoTime mono = MonoTime{}) : wall_(wall), mono_(mono) {}
    WallTime wallNow() const override;
    MonoTime monoNow() const override;
    void advance(std::chrono::nanoseconds d);
    void setWall(WallTime t);

private:
    mutable std::mutex mu_;
    WallTime wall_;
    MonoTime mono_;
};

}  // namespace base
