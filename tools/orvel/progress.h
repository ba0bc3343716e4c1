// Progress of a long engine run on standard error: on a terminal one line
// redrawn in place (a bar, percent, bytes and speed); otherwise plain lines,
// few enough for a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace orvel {

class ProgressReport {
public:
    ProgressReport(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}
    ~ProgressReport() { finish(); }
    ProgressReport(const ProgressReport&) = delete;
    ProgressReport& operator=(const ProgressReport&) = delete;

    // A new phase: its name on a line of its own; byte counting starts over.
    void phase(std::string_view name);
    // Bytes done of total (total 0: unknown). Safe from several threads.
    void bytes(std::int64_t done, std::int64_t total);
    // Ends a redrawn line.
    void finish();

    // "12.5 MiB" and the like.
    static std::string size(double bytes);

private:
    void drawLocked(std::int64_t done, std::int64_t total, bool force);

    std::ostream& err_;
    bool terminal_;
    std::mutex mu_;
    std::string phase_;
    bool lineOpen_ = false;
    int lastTenth_ = -1;
    std::int64_t highest_ = 0;  // workers report out of order; never go back
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace orvel
