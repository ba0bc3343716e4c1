#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono;

class MemorySink : public LogSink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

WallTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(Log, UtcStamps) {
    EXPECT_EQ(utcStamp(at(2026, 12, 15, 11, 17, 58, 0), false), "2026/12/15 11:17:58");
    EXPECT_EQ(utcStamp(at(2026, 12, 15, 11, 17, 58, 42), true), "2026/12/15 11:17:58.000042");
    EXPECT_EQ(utcStamp(at(1999, 1, 2, 3, 4, 5, 999999), true), "1999/01/02 03:04:05.999999");
}

TEST(Log, LinesWithPrefixAndOneNewline) {
    Logger log;
    auto sink = std::make_shared<MemorySink>();
    ManualClock clock(at(2026, 12, 15, 11, 17, 58, 123456));
    log.setClock(&clock);
    log.setSink(sink);
    log.printf("build=%d", 15);
    log.print("ya termina\n");
    log.setStamp(Logger::Stamp::micros);
    log.print("INICIO UTC launcher minimo v1");
    ASSERT_EQ(sink->lines.size(), 3u);
    EXPECT_EQ(sink->lines[0], "2026/12/15 11:17:58 build=15\n");
    EXPECT_EQ(sink->lines[1], "2026/12/15 11:17:58 ya termina\n");
    EXPECT_EQ(sink->lines[2], "2026/12/15 11:17:58.123456 INICIO UTC launcher minimo v1\n");
}

TEST(Log, ConcurrentLinesStayWhole) {
    Logger log;
    auto sink = std::make_shared<MemorySink>();
    log.setSink(sink);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) log.printf("hilo=%d linea=%d", t, i);
        });
    }
    for (auto& th : ts) th.join();
    ASSERT_EQ(sink->lines.size(), 1600u);
    for (const auto& l : sink->lines) {
        EXPECT_EQ(l.find('\n'), l.size() - 1);
        EXPECT_NE(l.find(" hilo="), std::string::npos);
    }
}

}  // namespace
}  // namespace base
