#include "tools/orvel/progress.h"

#include <algorithm>
#include <cstdio>

namespace orvel {

std::string ProgressReport::size(double bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

void ProgressReport::phase(std::string_view name) {
    std::lock_guard lock(mu_);
    if (name == phase_) return;
    if (lineOpen_) {
        err_ << "\n";
        lineOpen_ = false;
    }
    phase_ = std::string(name);
    lastTenth_ = -1;
    highest_ = 0;
    start_ = std::chrono::steady_clock::now();
    lastDraw_ = {};
    err_ << "orvel: " << phase_ << "\n";
    err_.flush();
}

void ProgressReport::bytes(std::int64_t done, std::int64_t total) {
    std::lock_guard lock(mu_);
    drawLocked(done, total, false);
}

void ProgressReport::finish() {
    std::lock_guard lock(mu_);
    if (lineOpen_) {
        err_ << "\n";
        err_.flush();
        lineOpen_ = false;
    }
}

void ProgressReport::drawLocked(std::int64_t done, std::int64_t total, bool force) {
    if (done < highest_) return;
    highest_ = done;
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double speed = seconds > 0.05 ? static_cast<double>(done) / seconds : 0;
    const int percent = total > 0 ? static_cast<int>(std::clamp<std::int64_t>(done * 100 / total, 0, 100)) : 0;
    if (terminal_) {
        const bool complete = total > 0 && done >= total;
        if (!force && !complete && now - lastDraw_ < std::chrono::milliseconds(100)) return;
        lastDraw_ = now;
        constexpr int width = 30;
        const int filled = percent * width / 100;
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(width - filled), '.');
        err_ << "\r[" << bar << "] " << percent << "%  " << size(static_cast<double>(done));
        if (total > 0) err_ << " / " << size(static_cast<double>(total));
        if (speed > 0) err_ << "  " << size(speed) << "/s";
        err_ << "   ";
        err_.flush();
        lineOpen_ = true;
        return;
    }
    // Plain output: one line per tenth of the way.
    const int tenth = total > 0 ? percent / 10 : -1;
    if (!force && (total <= 0 || tenth == lastTenth_)) return;
    lastTenth_ = tenth;
    err_ << "orvel: " << phase_ << " " << percent << "% " << done << "/" << total << " bytes";
    if (speed > 0) err_ << " " << size(speed) << "/s";
    err_ << "\n";
    err_.flush();
}

}  // namespace orvel
