// The shared line logger. Safe for concurrent use; each message becomes one
// line with a UTC time prefix. Until a sink is set, lines go to standard
// error.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"

namespace base {

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view line) = 0;
};

class Logger {
public:
    enum class Stamp {
        seconds,  // 2026/12/15 11:17:58 message
        micros,   // 2026/12/15 11:17:58.123456 message
    };

    // nullptr sends lines to standard error again.
    void setSink(std::shared_ptr<LogSink> sink);
    void setStamp(Stamp stamp);
    void setClock(const Clock* clock);  // nullptr: the system clock

    // Appends a line feed unless the message already ends with one.
    void print(std::string_view message);
    template <class... A>
    void printf(std::string_view fmt, const A&... a) {
        print(format(fmt, a...));
    }

private:
    std::mutex mu_;
    std::shared_ptr<LogSink> sink_;
    Stamp stamp_ = Stamp::seconds;
    const Clock* clock_ = nullptr;
};

// "2026/12/15 11:17:58" (UTC), with ".123456" when micros is set.
std::string utcStamp(WallTime t, bool micros);

Logger& logger();

template <class... A>
void logf(std::string_view fmt, const A&... a) {
    logger().printf(fmt, a...);
}

}  // namespace base
