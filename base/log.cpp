#include "base/log.h"

#include <chrono>
#include <cstdio>

namespace base {

std::string utcStamp(WallTime t, bool micros) {
    using namespace std::chrono;
    auto us = floor<microseconds>(t);
    auto day = floor<days>(us);
    year_month_day ymd{day};
    hh_mm_ss hms{us - day};
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()));
    if (micros) {
        std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06d",
                      static_cast<int>(hms.subseconds().count()));
    }
    return buf;
}

void Logger::setSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
}

void Logger::setStamp(Stamp stamp) {
    std::lock_guard lock(mu_);
    stamp_ = stamp;
}

void Logger::setClock(const Clock* clock) {
    std::lock_guard lock(mu_);
    clock_ = clock;
}

void Logger::print(std::string_view message) {
    std::lock_guard lock(mu_);
    const Clock& clock = clock_ ? *clock_ : systemClock();
    std::string line = utcStamp(clock.wallNow(), stamp_ == Stamp::micros);
    line += ' ';
    line += message;
    if (line.back() != '\n') line += '\n';
    if (sink_) {
        sink_->write(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

Logger& logger() {
    static Logger shared;
    return shared;
}

}  // namespace base
