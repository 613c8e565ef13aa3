#include "base/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(CompletionTest, RaisedOnceAndIdempotent) {
  Completion c;
  EXPECT_FALSE(c.raised());
  EXPECT_TRUE(c.raise());
  EXPECT_TRUE(c.raised());
  EXPECT_FALSE(c.raise());
  EXPECT_TRUE(c.raised());
  // Waiting on a raised signal returns at once, even under an ended context.
  Context ended = Context::background();
  ended.cancel();
  EXPECT_TRUE(c.wait(ended));
}

TEST(CompletionTest, CopiesShareTheSignal) {
  Completion a;
  Completion b = a;
  EXPECT_TRUE(b.raise());
  EXPECT_TRUE(a.raised());
  EXPECT_FALSE(a.raise());
}

TEST(CompletionTest, OnlyOneConcurrentRaiseWins) {
  Completion c;
  std::atomic<int> winners{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([c, &winners] {
        if (c.raise()) ++winners;
      });
    }
  }
  EXPECT_EQ(winners.load(), 1);
}

TEST(CompletionTest, WakesEveryWaiter) {
  Completion c;
  Context ctx = Context::background().withTimeout(1h);
  constexpr int kWaiters = 4;
  std::atomic<int> woke{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([c, ctx, &woke] {
        if (c.wait(ctx)) ++woke;
      });
    }
    std::this_thread::sleep_for(20ms);
    c.raise();
  }
  EXPECT_EQ(woke.load(), kWaiters);
}

TEST(CompletionTest, WaitEndsWithContext) {
  Completion c;
  Context ctx = Context::background().withCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(c.wait(ctx));
  EXPECT_FALSE(c.raised());

  Context expired = Context::background().withTimeout(10ms);
  EXPECT_FALSE(c.wait(expired));
  EXPECT_TRUE(is(expired.err(), kDeadlineExceeded));
}

// Each step of a chain waits for the one before it, the way per-request
// tasks keep their order.
TEST(CompletionTest, ChainRunsInOrder) {
  constexpr int kSteps = 5;
  Context ctx = Context::background().withTimeout(1h);
  std::vector<Completion> done(kSteps);
  std::vector<int> order;
  std::mutex mu;
  {
    std::vector<std::jthread> steps;
    // Started in reverse so that the order comes from the chain alone.
    for (int i = kSteps - 1; i >= 0; --i) {
      Completion before = i == 0 ? Completion() : done[static_cast<std::size_t>(i - 1)];
      if (i == 0) before.raise();
      Completion mine = done[static_cast<std::size_t>(i)];
      steps.emplace_back([=, &order, &mu] {
        if (!before.wait(ctx)) return;
        {
          std::lock_guard lock(mu);
          order.push_back(i);
        }
        mine.raise();
      });
    }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace corvane::base
