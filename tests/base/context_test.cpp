#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
    Context bg = Context::background();
    EXPECT_FALSE(bg.done());
    EXPECT_FALSE(bg.err());
    EXPECT_FALSE(bg.deadline());
    EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(Context, CancelWithCauseReachesDescendantsOnly) {
    auto parent = withCancel(Context::background());
    auto child = withCancel(parent.ctx);
    auto grandchild = withCancel(child.ctx);
    auto sibling = withCancel(parent.ctx);

    Error why = Error::make("actualizacion sin progreso");
    child.cancel(why);
    EXPECT_TRUE(child.ctx.done());
    EXPECT_TRUE(grandchild.ctx.done());
    EXPECT_FALSE(parent.ctx.done());
    EXPECT_FALSE(sibling.ctx.done());
    EXPECT_TRUE(grandchild.ctx.err().is(errCanceled));
    EXPECT_TRUE(grandchild.ctx.cause().is(why));

    child.cancel(Error::make("otra"));  // the first cause wins
    EXPECT_TRUE(child.ctx.cause().is(why));
}

TEST(Context, PlainCancelCause) {
    auto s = withCancel(Context::background());
    s.cancel();
    EXPECT_TRUE(s.ctx.cause().is(errCanceled));
    // derived after the end: born ended, with the same cause
    auto late = withCancel(s.ctx);
    EXPECT_TRUE(late.ctx.done());
    EXPECT_TRUE(late.ctx.cause().is(errCanceled));
}

TEST(Context, DeadlineOnManualClock) {
    ManualClock clock;
    auto s = withTimeout(Context::background(clock), 600s);
    auto inner = withTimeout(s.ctx, 3600s);  // the parent's earlier deadline holds
    EXPECT_EQ(*inner.ctx.deadline(), *s.ctx.deadline());
    clock.advance(599s);
    EXPECT_FALSE(s.ctx.done());
    clock.advance(1s);
    EXPECT_TRUE(s.ctx.done());
    EXPECT_TRUE(s.ctx.err().is(errDeadlineExceeded));
    EXPECT_TRUE(inner.ctx.err().is(errDeadlineExceeded));
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
    auto s = withCancel(Context::background());
    auto child = withCancel(s.ctx);
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        s.cancel(Error::make("cierre"));
    });
    child.ctx.wait();
    EXPECT_EQ(child.ctx.cause().text(), "cierre");
    t.join();
}

TEST(Context, WaitNoticesManualDeadline) {
    ManualClock clock;
    auto s = withTimeout(Context::background(clock), 10s);
    std::atomic<bool> woke{false};
    std::thread t([&] {
        s.ctx.wait();
        woke = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke);
    clock.advance(10s);
    t.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(s.ctx.err().is(errDeadlineExceeded));
}

TEST(Context, WaitForTimesOut) {
    auto s = withCancel(Context::background());
    EXPECT_FALSE(s.ctx.waitFor(5ms));
    s.cancel();
    EXPECT_TRUE(s.ctx.waitFor(5ms));
}

TEST(Context, ManyConcurrentCancels) {
    auto root = withCancel(Context::background());
    std::vector<CancelScope> kids;
    for (int i = 0; i < 64; ++i) kids.push_back(withCancel(root.ctx));
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { kids[static_cast<std::size_t>(i)].cancel(); root.cancel(); });
    for (auto& t : ts) t.join();
    for (auto& k : kids) EXPECT_TRUE(k.ctx.done());
}

}  // namespace
}  // namespace base
