#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(ContextTest, BackgroundRunsWithoutDeadline) {
  Context ctx = Context::background();
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(ctx.err().ok());
  EXPECT_FALSE(ctx.deadline().has_value());
  // Independent roots.
  Context other = Context::background();
  ctx.cancel();
  EXPECT_FALSE(other.done());
}

TEST(ContextTest, CancelReachesDescendantsNotAncestorsOrSiblings) {
  Context root = Context::background();
  Context parent = root.withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = parent.withCancel();

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), kCanceled));
  EXPECT_EQ(grandchild.err().text(), "context canceled");
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());

  root.cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(is(sibling.err(), kCanceled));
}

TEST(ContextTest, CopiesShareState) {
  Context a = Context::background().withCancel();
  Context b = a;
  b.cancel();
  EXPECT_TRUE(a.done());
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  Context parent = Context::background().withCancel();
  parent.cancel();
  Context child = parent.withTimeout(1h);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(is(child.err(), kCanceled));
}

TEST(ContextTest, PassedDeadlineIsDeadlineExceeded) {
  Context ctx = Context::background().withDeadline(Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  const Error err = ctx.err();
  EXPECT_TRUE(is(err, kDeadlineExceeded));
  EXPECT_TRUE(isTimeout(err));
  EXPECT_EQ(err.text(), "context deadline exceeded");
  // Noticing the deadline ends the context for stop callbacks too.

  Context zero = Context::background().withTimeout(0s);
  EXPECT_TRUE(is(zero.err(), kDeadlineExceeded));
  Context future = Context::background().withTimeout(1h);
  EXPECT_FALSE(future.done());
  Context unbounded = Context::background().withTimeout(Context::Duration::max());
  EXPECT_FALSE(unbounded.deadline().has_value());
  EXPECT_FALSE(unbounded.done());
}

TEST(ContextTest, EffectiveDeadlineIsTheEarliest) {
  const auto t = Clock::now() + 1h;
  Context parent = Context::background().withDeadline(t);
  EXPECT_EQ(parent.withDeadline(t + 1h).deadline(), t);
  EXPECT_EQ(parent.withCancel().deadline(), t);
  EXPECT_EQ(parent.withDeadline(t - 1min).deadline(), t - 1min);
  // Three levels: the grandchild sees the root's deadline.
  EXPECT_EQ(parent.withCancel().withDeadline(t + 2h).deadline(), t);
}

TEST(ContextTest, ChildSeesPassedParentDeadline) {
  Context parent = Context::background().withDeadline(Clock::now() - 1ms);
  Context child = parent.withCancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(isTimeout(child.err()));
}

TEST(ContextTest, FirstCauseSticks) {
  // Deadline first, then cancel.
  Context late = Context::background().withDeadline(Clock::now() - 1s);
  late.cancel();
  EXPECT_TRUE(is(late.err(), kDeadlineExceeded));

  // Inherited cause, then the child's own cancel.
  Context parent = Context::background().withDeadline(Clock::now() - 1s);
  Context child = parent.withCancel();
  child.cancel();
  EXPECT_TRUE(is(child.err(), kDeadlineExceeded));

  // Cancel first, then the deadline passes.
  const auto deadline = Clock::now() + 500ms;
  Context ctx = Context::background().withDeadline(deadline);
  ctx.cancel();
  if (Clock::now() >= deadline) GTEST_SKIP() << "machine too slow to cancel before the deadline";
  std::this_thread::sleep_until(deadline + 1ms);
  EXPECT_TRUE(is(ctx.err(), kCanceled));
  EXPECT_FALSE(isTimeout(ctx.err()));
  ctx.cancel();
  EXPECT_TRUE(is(ctx.err(), kCanceled));
}

// A condition shared by a waiter and the test thread.
class ContextWaitTest : public ::testing::Test {
 protected:
  void setReady() {
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
  }
  bool waitReady(const Context& ctx) {
    std::unique_lock lock(mu_);
    return ctx.wait(cv_, lock, [this] { return ready_; });
  }

  std::mutex mu_;
  base::CondVar cv_;
  bool ready_ = false;
};

TEST_F(ContextWaitTest, WakesOnCancelFromAnotherThread) {
  Context ctx = Context::background().withCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(waitReady(ctx));
  EXPECT_TRUE(is(ctx.err(), kCanceled));
}

TEST_F(ContextWaitTest, WakesOnParentCancel) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel().withTimeout(1h);
  std::jthread canceller([parent] {
    std::this_thread::sleep_for(20ms);
    parent.cancel();
  });
  EXPECT_FALSE(waitReady(child));
  EXPECT_TRUE(is(child.err(), kCanceled));
}

TEST_F(ContextWaitTest, WakesOnDeadline) {
  Context ctx = Context::background().withTimeout(30ms);
  EXPECT_FALSE(waitReady(ctx));
  EXPECT_TRUE(is(ctx.err(), kDeadlineExceeded));
}

TEST_F(ContextWaitTest, ReturnsTrueWhenConditionHolds) {
  Context ctx = Context::background().withTimeout(1h);
  std::jthread setter([this] {
    std::this_thread::sleep_for(20ms);
    setReady();
  });
  EXPECT_TRUE(waitReady(ctx));
  EXPECT_FALSE(ctx.done());
}

TEST_F(ContextWaitTest, HoldingConditionWinsOverEndedContext) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  setReady();
  EXPECT_TRUE(waitReady(ctx));
}

TEST(ContextSleepTest, SleepAndWaitUntilDone) {
  Context running = Context::background();
  EXPECT_TRUE(running.sleepFor(5ms));
  EXPECT_TRUE(running.sleepFor(0s));
  EXPECT_FALSE(running.waitUntilDone(Clock::now() + 5ms));

  Context expired = Context::background().withTimeout(10ms);
  EXPECT_FALSE(expired.sleepFor(1h));
  EXPECT_TRUE(expired.waitUntilDone());

  Context ctx = Context::background().withCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(ctx.sleepFor(1h));
  EXPECT_TRUE(ctx.waitUntilDone());
}

TEST(ContextTest, OnEndRunsOnceOnTheEndAndNotAfterItIsGone) {
  std::atomic<int> calls{0};
  Context ctx = Context::background().withCancel();
  {
    const Context::OnEnd gone(ctx, [&calls] { calls += 100; });
  }
  const Context::OnEnd cb(ctx, [&calls] { ++calls; });
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registered after the end: runs at once.
  const Context::OnEnd late(ctx, [&calls] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, OnEndGoneWhileItRunsWaitsForIt) {
  Context ctx = Context::background().withCancel();
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> release{false};
  auto cb = std::make_unique<Context::OnEnd>(ctx, [&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::jthread canceller([ctx] { ctx.cancel(); });
  while (!entered) std::this_thread::yield();
  std::jthread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  cb.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
}

// Cancels racing the end of waits: every wait returns, none hangs (a lost
// wake-up in unregistering the waiter's callback once hung here).
TEST(ContextTest, CancelRacingTheEndOfWaits) {
  for (int round = 0; round < 2000; ++round) {
    Context ctx = Context::background().withCancel();
    std::mutex mu;
    CondVar cv;
    bool ready = false;
    std::jthread waiter([&] {
      std::unique_lock lock(mu);
      (void)ctx.wait(cv, lock, [&] { return ready; });
    });
    std::jthread setter([&] {
      {
        std::lock_guard lock(mu);
        ready = true;
      }
      cv.notify_all();
    });
    ctx.cancel();
  }
}

TEST(ContextTest, DroppedChildrenDoNotOutliveTheirHandles) {
  Context parent = Context::background().withCancel();
  for (int i = 0; i < 1000; ++i) {
    Context child = parent.withTimeout(1h).withCancel();
    if (i % 2 == 0) child.cancel();
  }
  // Children are gone; cancelling the parent must not touch them.
  parent.cancel();
  EXPECT_TRUE(parent.done());
}

TEST(ContextTest, ConcurrentCancelAndCreate) {
  Context root = Context::background().withCancel();
  std::atomic<bool> stop{false};
  std::jthread maker([&] {
    while (!stop) {
      Context c = root.withCancel();
      (void)c.done();
    }
  });
  std::this_thread::sleep_for(5ms);
  root.cancel();
  stop = true;
  EXPECT_TRUE(root.withCancel().done());
}

}  // namespace
}  // namespace corvane::base
