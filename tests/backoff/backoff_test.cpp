#include "backoff/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

namespace corvane::backoff {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(BackoffTest, DelayForTable) {
  struct Case {
    std::int64_t attempt;
    std::uint64_t random;
    nanoseconds want;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case kCases[] = {
      {1, 0, 1600ms},
      {1, 1, 1600200us},  // one step of the factor: 0.0001 of 2 s
      {1, 2000, 2000ms},
      {1, 4000, 2400ms},
      {1, 4001, 1600ms},     // the remainder wraps
      {1, kMax, 2099600us},  // kMax % 4001 == 2498
      {0, 0, 1600ms},        // counters below 1 count as 1
      {-7, 4000, 2400ms},
      {std::numeric_limits<std::int64_t>::min(), 0, 1600ms},
      {2, 0, 3200ms},
      {2, 4000, 4800ms},
      {3, 0, 6400ms},
      {3, 4000, 9600ms},
      {4, 0, 12800ms},
      {4, 4000, 19200ms},
      {5, 0, 25600ms},
      {5, 1374, 29996800us},
      {5, 1375, 30s},
      {5, 1376, 30s},  // 30.0032 s, capped
      {5, 4000, 30s},
      {6, 0, 25600ms},  // counters above 5 count as 5
      {std::numeric_limits<std::int64_t>::max(), 4000, 30s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "attempt " << c.attempt << " random " << c.random);
    EXPECT_EQ(delayFor(c.attempt, c.random), c.want);
  }
}

TEST(BackoffTest, DelayStaysInItsRange) {
  struct Case {
    std::int64_t attempt;
    nanoseconds low, high;
  };
  const Case kCases[] = {
      {1, 1600ms, 2400ms},   {2, 3200ms, 4800ms}, {3, 6400ms, 9600ms},
      {4, 12800ms, 19200ms}, {5, 25600ms, 30s},   {9, 25600ms, 30s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attempt);
    for (int i = 0; i < 50; ++i) {
      const nanoseconds d = Delay(c.attempt);
      EXPECT_GE(d, c.low);
      EXPECT_LE(d, c.high);
    }
  }
}

TEST(BackoffTest, RandomValuesDiffer) {
  // Equal 64-bit draws in a row would mean a constant source (or a clock
  // fallback read twice within a nanosecond).
  EXPECT_NE(RandomUint64(), RandomUint64());
}

TEST(BackoffTest, WaitPassesTheWholeDelay) {
  const base::Context ctx = base::Context::background();
  EXPECT_TRUE(Wait(ctx, 1ms));
  EXPECT_TRUE(Wait(ctx, 0ns));
}

TEST(BackoffTest, WaitEndsWithTheContext) {
  // Already cancelled: returns at once, even for an hour.
  const base::Context cancelled = base::Context::background();
  cancelled.cancel();
  EXPECT_FALSE(Wait(cancelled, 1h));
  EXPECT_FALSE(Wait(cancelled, 0ns));

  // Cancelled while waiting.
  const base::Context ctx = base::Context::background();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(Wait(ctx, 1h));

  // A deadline before the end of the delay.
  const base::Context expiring = base::Context::background().withTimeout(10ms);
  EXPECT_FALSE(Wait(expiring, 1h));
}

}  // namespace
}  // namespace corvane::backoff
