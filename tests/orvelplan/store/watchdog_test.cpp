#include "orvelplan/store/watchdog.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/shared_errors.h"

namespace orvelplan {
namespace {

using namespace std::chrono_literals;

// Lets the watchdog's task look at the clock at least once.
void settle() { std::this_thread::sleep_for(30ms); }

TEST(PrepareWatchdog, CancelsAfterTheLimitWithoutProgress) {
    base::ManualClock clock;
    prepareWatchdog w(base::Context::background(clock), 600s);
    clock.advance(599s);
    settle();
    EXPECT_FALSE(w.context().done());
    clock.advance(1s);
    ASSERT_TRUE(w.context().waitFor(5s));
    EXPECT_TRUE(w.context().cause().is(base::errUpdateStalled));
}

TEST(PrepareWatchdog, ProgressRestartsTheLimit) {
    base::ManualClock clock;
    prepareWatchdog w(base::Context::background(clock), 600s);
    auto progress = w.progress();
    for (int i = 0; i < 5; ++i) {
        clock.advance(599s);
        progress();  // pending or already taken: either way the limit starts again
        settle();
        EXPECT_FALSE(w.context().done()) << i;
    }
    clock.advance(600s);
    ASSERT_TRUE(w.context().waitFor(5s));
    EXPECT_TRUE(w.context().cause().is(base::errUpdateStalled));
}

TEST(PrepareWatchdog, SignalsNeverBlock) {
    base::ManualClock clock;
    prepareWatchdog w(base::Context::background(clock), 600s);
    auto progress = w.progress();
    for (int i = 0; i < 100000; ++i) progress();
    EXPECT_FALSE(w.context().done());
}

TEST(PrepareWatchdog, StopAndParentEnd) {
    base::ManualClock clock;
    auto parent = base::withCancel(base::Context::background(clock));
    prepareWatchdog w(parent.ctx, 600s);
    base::Error why = base::Error::make("cierre de ventana");
    parent.cancel(why);
    ASSERT_TRUE(w.context().waitFor(5s));
    EXPECT_TRUE(w.context().cause().is(why));
    w.stop();  // after the end: nothing changes

    prepareWatchdog v(base::Context::background(clock), 600s);
    v.stop();
    EXPECT_TRUE(v.context().done());
    EXPECT_TRUE(v.context().cause().is(base::errCanceled));
    clock.advance(601s);
    settle();
    EXPECT_TRUE(v.context().cause().is(base::errCanceled));  // stopped: never "sin progreso"
}

}  // namespace
}  // namespace orvelplan
