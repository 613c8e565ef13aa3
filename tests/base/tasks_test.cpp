#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace corvane::base {
namespace {

TEST(TaskGroup, CloseCancelsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(g.start([&](const Context& ctx) {
        std::mutex mu;
        base::CondVar cv;
        std::unique_lock lock(mu);
        ctx.wait(cv, lock, [] { return false; });  // until cancelled
        ended.fetch_add(1);
      }));
    }
    g.close();
    EXPECT_EQ(ended.load(), 8);
    EXPECT_EQ(g.running(), 0u);
  }
}

TEST(TaskGroup, StartAfterCloseIsRefused) {
  TaskGroup g;
  g.close();
  const Status st = g.start([](const Context&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kClosed));
  g.close();  // twice is harmless
}

TEST(TaskGroup, WhatATaskCapturedIsReleasedBeforeCloseReturns) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  TaskGroup g;
  ASSERT_TRUE(g.start([p = std::move(owned)](const Context&) { (void)*p; }));
  g.close();
  EXPECT_TRUE(watch.expired());
}

TEST(TaskGroup, ParentContextEndsTheTasks) {
  Context parent = Context::background().withCancel();
  TaskGroup g(parent);
  std::promise<Error> seen;
  ASSERT_TRUE(g.start([&](const Context& ctx) {
    std::mutex mu;
    base::CondVar cv;
    std::unique_lock lock(mu);
    ctx.wait(cv, lock, [] { return false; });
    seen.set_value(ctx.err());
  }));
  parent.cancel();
  EXPECT_TRUE(is(seen.get_future().get(), kCanceled));
}

TEST(TaskGroup, WaitDoesNotCancelAndFinishedThreadsAreReaped) {
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(g.start([&](const Context& ctx) {
      if (!ctx.done()) ran.fetch_add(1);
    }));
  }
  g.wait();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_FALSE(g.context().done());
  EXPECT_EQ(g.running(), 0u);
}

}  // namespace
}  // namespace corvane::base
