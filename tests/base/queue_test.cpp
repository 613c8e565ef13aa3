#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

Context longContext() { return Context::background().withTimeout(1h); }

TEST(BoundedQueueTest, FullRefusesAndOrderIsFifo) {
  BoundedQueue<std::string> q(3);
  EXPECT_EQ(q.capacity(), 3u);
  EXPECT_TRUE(q.tryPut("a"));
  EXPECT_TRUE(q.tryPut("b"));
  EXPECT_TRUE(q.tryPut("c"));
  EXPECT_FALSE(q.tryPut("d"));
  EXPECT_EQ(q.size(), 3u);

  Context ctx = longContext();
  EXPECT_EQ(q.take(ctx).value(), "a");
  EXPECT_TRUE(q.tryPut("e"));  // room again
  EXPECT_EQ(q.take(ctx).value(), "b");
  EXPECT_EQ(q.take(ctx).value(), "c");
  EXPECT_EQ(q.tryTake(), std::optional<std::string>("e"));
  EXPECT_EQ(q.tryTake(), std::nullopt);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueueTest, ZeroCapacityRefusesEverything) {
  BoundedQueue<int> q(0);
  EXPECT_FALSE(q.tryPut(1));
}

TEST(BoundedQueueTest, MoveOnlyItems) {
  BoundedQueue<std::unique_ptr<int>> q(2);
  ASSERT_TRUE(q.tryPut(std::make_unique<int>(7)));
  auto r = q.take(longContext());
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 7);
}

TEST(BoundedQueueTest, CloseRefusesPutsDrainsThenReportsClosed) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.tryPut(1));
  ASSERT_TRUE(q.tryPut(2));
  q.close();
  q.close();
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.tryPut(3));
  Context ctx = longContext();
  EXPECT_EQ(q.take(ctx).value(), 1);
  EXPECT_EQ(q.take(ctx).value(), 2);
  auto r = q.take(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kClosed));
}

TEST(BoundedQueueTest, EndedContextWinsOverQueuedItems) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.tryPut(1));
  Context ctx = Context::background();
  ctx.cancel();
  auto r = q.take(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kCanceled));
  EXPECT_EQ(q.size(), 1u);
}

// One taker blocked in take() while the test thread acts on the queue.
class BlockedTakerTest : public ::testing::Test {
 protected:
  void startTaker(Context ctx) {
    taker_ = std::jthread([this, ctx] {
      Result<int> r = q_.take(ctx);
      std::lock_guard lock(mu_);
      result_.emplace(std::move(r));
    });
    // Give the taker time to block; the outcome is the same either way.
    std::this_thread::sleep_for(20ms);
  }
  Result<int> result() {
    taker_.join();
    std::lock_guard lock(mu_);
    return *result_;
  }

  BoundedQueue<int> q_{4};

 private:
  std::mutex mu_;
  std::optional<Result<int>> result_;
  std::jthread taker_;
};

TEST_F(BlockedTakerTest, WakesOnPut) {
  startTaker(longContext());
  ASSERT_TRUE(q_.tryPut(42));
  Result<int> r = result();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

TEST_F(BlockedTakerTest, WakesOnCancel) {
  Context ctx = Context::background().withCancel();
  startTaker(ctx);
  ctx.cancel();
  Result<int> r = result();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kCanceled));
}

TEST_F(BlockedTakerTest, WakesOnDeadline) {
  startTaker(Context::background().withTimeout(10ms));
  Result<int> r = result();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTimeout(r.error()));
}

TEST_F(BlockedTakerTest, WakesOnClose) {
  startTaker(longContext());
  q_.close();
  Result<int> r = result();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kClosed));
}

// Items put by several producers reach several consumers exactly once; a
// consumer whose context ends does not strand an item another could take.
TEST(BoundedQueueTest, ManyProducersAndConsumers) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 500;
  BoundedQueue<int> q(8);
  Context ctx = longContext();
  std::mutex mu;
  std::multiset<int> got;
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        for (;;) {
          Result<int> r = q.take(ctx);
          if (!r) return;
          std::lock_guard lock(mu);
          got.insert(*r);
        }
      });
    }
    // A consumer that gives up at once, leaving the others to do the work.
    Context quitter = Context::background().withCancel();
    quitter.cancel();
    consumers.emplace_back([&] { (void)q.take(quitter); });
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            while (!q.tryPut(p * kPerProducer + i)) std::this_thread::yield();
          }
        });
      }
    }
    q.close();
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size());
}

}  // namespace
}  // namespace corvane::base
