#include "launcher/window/progress_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "tests/launcher/wait_until.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testsupport::waitUntil;

uiEvent progressReport(std::int64_t files, std::string phase = "download") {
    uiEvent ev;
    ev.progress = true;
    ev.phase = std::move(phase);
    ev.files = files;
    return ev;
}

uiEvent ordinary(std::string name) {
    uiEvent ev;
    ev.event = std::move(name);
    return ev;
}

// A pause the test ends by hand: every call counts, then blocks until the
// test lets one pause end (or the scope ends).
class gatedSleep {
public:
    sleepFn fn() {
        return [this](const base::Context& ctx, std::chrono::nanoseconds d) {
            std::unique_lock lock(mu_);
            ++entered_;
            lastPause_ = d;
            cv_.notify_all();
            std::size_t ticket = entered_;
            while (released_ < ticket) {
                if (ctx.done()) return false;
                cv_.wait_for(lock, 2ms);
            }
            return true;
        };
    }
    // Waits until n pauses have begun.
    bool awaitEntered(std::size_t n) {
        return waitUntil([&] {
            std::lock_guard lock(mu_);
            return entered_ >= n;
        });
    }
    void releaseOne() {
        std::lock_guard lock(mu_);
        ++released_;
        cv_.notify_all();
    }
    std::chrono::nanoseconds lastPause() {
        std::lock_guard lock(mu_);
        return lastPause_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t entered_ = 0;
    std::size_t released_ = 0;
    std::chrono::nanoseconds lastPause_{0};
};

std::vector<std::int64_t> drainFiles(eventQueue& q) {
    std::vector<std::int64_t> out;
    while (auto ev = q.tryTake()) out.push_back(ev->files);
    return out;
}

// ---- eventQueue ----

TEST(EventQueue, HoldsSixtyFourEventsInOrder) {
    eventQueue q;
    EXPECT_EQ(q.capacity(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(q.tryPut(progressReport(i))) << i;
    EXPECT_FALSE(q.tryPut(progressReport(64)));
    std::vector<std::int64_t> files = drainFiles(q);
    ASSERT_EQ(files.size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(files[static_cast<std::size_t>(i)], i);
}

TEST(EventQueue, PutWaitsForRoomAndGivesUpWhenTheScopeEnds) {
    eventQueue q(1);
    auto scope = base::withCancel(base::Context::background());
    ASSERT_TRUE(q.put(scope.ctx, ordinary("a")));

    std::atomic<int> placed{-1};
    std::thread waiter([&] { placed = q.put(scope.ctx, ordinary("b")) ? 1 : 0; });
    // Room appears: the waiting event goes in after the first.
    ASSERT_TRUE(waitUntil([&] { return q.size() == 1; }));
    EXPECT_EQ(q.tryTake()->event, "a");
    waiter.join();
    EXPECT_EQ(placed, 1);
    EXPECT_EQ(q.size(), 1u);

    // Full again; this time the scope ends first and the event is dropped.
    std::thread dropped([&] { placed = q.put(scope.ctx, ordinary("c")) ? 1 : 0; });
    scope.cancel();
    dropped.join();
    EXPECT_EQ(placed, 0);
    EXPECT_EQ(q.tryTake()->event, "b");
    EXPECT_FALSE(q.tryTake().has_value());
}

// ---- progressPump ----

struct pumpRun {
    std::shared_ptr<eventQueue> queue = std::make_shared<eventQueue>();
    std::atomic<int> wakes{0};
    gatedSleep sleep;
    progressPump pump{queue, [this] { ++wakes; }, sleep.fn()};
    base::CancelScope scope = base::withCancel(base::Context::background());
    std::thread task{[this] { pump.run(scope.ctx); }};

    ~pumpRun() {
        scope.cancel();
        pump.interrupt();
        task.join();
    }
};

TEST(ProgressPump, ForwardsOnlyTheNewestReportAfterEachPause) {
    pumpRun r;
    r.pump.report(progressReport(1));
    ASSERT_TRUE(r.sleep.awaitEntered(1));
    EXPECT_EQ(r.sleep.lastPause(), kProgressInterval);
    EXPECT_EQ(drainFiles(*r.queue), (std::vector<std::int64_t>{1}));

    // A burst during the pause: one kick token, and only the last report.
    for (int i = 2; i <= 50; ++i) r.pump.report(progressReport(i));
    EXPECT_TRUE(r.pump.kickPending());
    EXPECT_EQ(r.queue->size(), 0u);
    r.sleep.releaseOne();
    ASSERT_TRUE(r.sleep.awaitEntered(2));
    EXPECT_FALSE(r.pump.kickPending());
    EXPECT_EQ(drainFiles(*r.queue), (std::vector<std::int64_t>{50}));
    EXPECT_EQ(r.wakes, 2);

    // Nothing new: after the pause the task waits for the next report.
    r.sleep.releaseOne();
    r.pump.report(progressReport(51));
    ASSERT_TRUE(r.sleep.awaitEntered(3));
    EXPECT_EQ(drainFiles(*r.queue), (std::vector<std::int64_t>{51}));
    EXPECT_EQ(r.wakes, 3);
}

TEST(ProgressPump, AFullQueueLosesTheReportWithoutWaking) {
    pumpRun r;
    for (std::size_t i = 0; i < r.queue->capacity(); ++i) ASSERT_TRUE(r.queue->tryPut(ordinary("x")));
    r.pump.report(progressReport(7));
    ASSERT_TRUE(r.sleep.awaitEntered(1));  // tried, and went on to its pause
    EXPECT_EQ(r.wakes, 0);
    EXPECT_EQ(r.queue->size(), r.queue->capacity());
    // Room again; the lost report is not sent later, only a newer one is.
    (void)r.queue->tryTake();
    r.sleep.releaseOne();
    r.pump.report(progressReport(8));
    ASSERT_TRUE(r.sleep.awaitEntered(2));
    EXPECT_EQ(r.wakes, 1);
    std::vector<std::int64_t> files;
    while (auto ev = r.queue->tryTake()) {
        if (ev->progress) files.push_back(ev->files);
    }
    EXPECT_EQ(files, (std::vector<std::int64_t>{8}));
}

// ---- newPoster ----

TEST(Poster, OrdinaryEventsWaitForRoomWhileProgressIsDropped) {
    auto queue = std::make_shared<eventQueue>(2);
    auto scope = base::withCancel(base::Context::background());
    std::atomic<int> wakes{0};
    gatedSleep sleep;
    poster p = newPoster(
        scope.ctx, queue, [&] { ++wakes; }, sleep.fn());

    p.post(ordinary("a"));
    p.post(ordinary("b"));
    EXPECT_EQ(wakes, 2);
    p.post(progressReport(1));  // never waits
    ASSERT_TRUE(sleep.awaitEntered(1));
    EXPECT_EQ(wakes, 2);

    std::atomic<bool> returned{false};
    std::thread worker([&] {
        p.post(ordinary("c"));
        returned = true;
    });
    EXPECT_FALSE(returned);
    EXPECT_EQ(queue->tryTake()->event, "a");
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(queue->tryTake()->event, "b");
    EXPECT_EQ(queue->tryTake()->event, "c");
    EXPECT_FALSE(queue->tryTake().has_value());
    p.stop();
}

TEST(Poster, AnEventWaitingForRoomIsDroppedWhenTheWindowScopeEnds) {
    auto queue = std::make_shared<eventQueue>(1);
    auto scope = base::withCancel(base::Context::background());
    std::atomic<int> wakes{0};
    poster p = newPoster(scope.ctx, queue, [&] { ++wakes; });
    p.post(ordinary("a"));
    std::thread worker([&] { p.post(ordinary("b")); });
    scope.cancel();
    worker.join();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queue->size(), 1u);
    p.stop();
    p.stop();  // twice is fine
}

TEST(Poster, AfterStopProgressIsKeptButNotSent) {
    auto queue = std::make_shared<eventQueue>();
    auto scope = base::withCancel(base::Context::background());
    std::atomic<int> wakes{0};
    gatedSleep sleep;
    poster p = newPoster(
        scope.ctx, queue, [&] { ++wakes; }, sleep.fn());
    p.stop();
    p.post(progressReport(3));
    p.post(ordinary("final"));  // ordinary events still go through
    EXPECT_EQ(wakes, 1);
    ASSERT_EQ(queue->size(), 1u);
    EXPECT_EQ(queue->tryTake()->event, "final");
}

// ---- the flood: many threads, a clock moved by hand ----

TEST(ProgressPump, FloodFromEightThreadsForwardsAtMostOnePerIntervalAndNeverLosesTheLast) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 12500;  // 100,000 reports
    base::ManualClock clock;
    auto scope = base::withCancel(base::Context::background(clock));
    auto queue = std::make_shared<eventQueue>();

    struct forwarded {
        std::int64_t thread;
        std::int64_t count;
    };
    std::mutex mu;
    std::vector<forwarded> seen;
    std::vector<base::MonoTime> wakes;  // when each report was placed
    // The window thread: takes whatever arrives.
    std::atomic<bool> stopReader{false};
    progressPump pump(queue, [&] {
        std::lock_guard lock(mu);
        wakes.push_back(clock.monoNow());
    });
    std::thread pumpTask([&] { pump.run(scope.ctx); });
    std::thread reader([&] {
        while (!stopReader) {
            if (auto ev = queue->tryTake()) {
                std::lock_guard lock(mu);
                seen.push_back({ev->files, ev->done});
            } else {
                std::this_thread::yield();
            }
        }
    });
    // Time moves in steps of 1 ms for as long as the test runs.
    std::atomic<bool> stopClock{false};
    const base::MonoTime begin = clock.monoNow();
    std::thread ticker([&] {
        while (!stopClock) {
            clock.advance(1ms);
            std::this_thread::sleep_for(50us);
        }
    });

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&pump, &clock, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The flood spans many pauses of the pump.
                if (i % 10 == 0) clock.advance(1ms);
                uiEvent ev;
                ev.progress = true;
                ev.phase = "download";
                ev.files = t;
                ev.done = i;
                pump.report(std::move(ev));
            }
        });
    }
    for (std::thread& p : producers) p.join();
    const uiEvent last = pump.latest();
    EXPECT_EQ(last.done, kPerThread - 1);  // the last store of some thread

    bool delivered = waitUntil([&] {
        std::lock_guard lock(mu);
        return !seen.empty() && seen.back().thread == last.files && seen.back().count == last.done;
    });
    stopClock = true;
    ticker.join();
    const base::MonoTime finish = clock.monoNow();
    scope.cancel();
    pump.interrupt();
    pumpTask.join();
    stopReader = true;
    reader.join();

    EXPECT_TRUE(delivered) << "the newest report was never forwarded";
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(wakes.size(), seen.size());
    for (std::size_t i = 1; i < wakes.size(); ++i) {
        EXPECT_GE(wakes[i] - wakes[i - 1], kProgressInterval) << "forward " << i;
    }
    const auto periods = (finish - begin) / kProgressInterval;
    EXPECT_LE(static_cast<long long>(seen.size()), static_cast<long long>(periods) + 1);
    std::printf("flood: %d reports, %zu forwarded over %lld ms of the clock\n", kThreads * kPerThread, seen.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(finish - begin).count()));
}

// ---- sleepFor on a clock moved by hand ----

TEST(SleepFor, EndsWhenTheClockHasMovedOrTheScopeEnds) {
    base::ManualClock clock;
    auto scope = base::withCancel(base::Context::background(clock));
    std::atomic<int> result{-1};
    base::MonoTime before{}, after{};
    std::thread sleeper([&] {
        before = clock.monoNow();
        result = sleepFor(scope.ctx, 100ms) ? 1 : 0;
        after = clock.monoNow();
    });
    ASSERT_TRUE(waitUntil([&] {
        if (result != -1) return true;
        clock.advance(1ms);
        return false;
    }));
    sleeper.join();
    EXPECT_EQ(result, 1);
    EXPECT_GE(after - before, 100ms);

    std::thread canceled([&] { result = sleepFor(scope.ctx, 100ms) ? 1 : 0; });
    scope.cancel();
    canceled.join();
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace launcher
