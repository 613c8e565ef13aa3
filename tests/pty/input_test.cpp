#include "pty/input.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::pty {
namespace {

base::Bytes bytes(std::size_t n) { return base::Bytes(n, 'x'); }

TEST(InputQueue, ByteLimitAllowsExactlyOneMebibytePending) {
  inputQueue q;
  ASSERT_TRUE(q.put(bytes(kInputQueueBytes - 10)));
  EXPECT_FALSE(q.put(bytes(11)));
  EXPECT_TRUE(q.put(bytes(10)));
  EXPECT_EQ(q.pendingBytes(), kInputQueueBytes);
  EXPECT_FALSE(q.put(bytes(1)));
  // What the writer takes no longer counts.
  ASSERT_TRUE(q.next());
  EXPECT_EQ(q.pendingBytes(), 10u);
  EXPECT_TRUE(q.put(bytes(kInputQueueBytes - 10)));
}

TEST(InputQueue, BatchLimitCountsEmptyBatchesToo) {
  inputQueue q;
  for (std::size_t i = 0; i < kInputQueueBatches; ++i) ASSERT_TRUE(q.put({})) << i;
  EXPECT_FALSE(q.put({}));
  ASSERT_TRUE(q.next());
  EXPECT_TRUE(q.put({}));
}

TEST(InputQueue, StopDropsWaitingInputAndRefusesMore) {
  inputQueue q;
  ASSERT_TRUE(q.put(bytes(3)));
  ASSERT_TRUE(q.put(bytes(5)));
  q.stop();
  EXPECT_TRUE(q.stopped());
  EXPECT_FALSE(q.next());
  EXPECT_EQ(q.pendingBytes(), 0u);
  EXPECT_FALSE(q.put(bytes(1)));
  q.stop();  // idempotent
}

TEST(InputQueue, StopWakesAWaitingWriter) {
  inputQueue q;
  std::optional<inputBatch> got = inputBatch{};
  std::jthread writer([&] { got = q.next(); });
  q.stop();
  writer.join();
  EXPECT_FALSE(got);
}

TEST(InputQueue, KeepsOrderAndPredicate) {
  inputQueue q;
  int asked = 0;
  ASSERT_TRUE(q.putChecked(base::Bytes{'a'}, [&] { return ++asked > 0; }));
  ASSERT_TRUE(q.put(base::Bytes{'b'}));
  auto a = q.next();
  auto b = q.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, base::Bytes{'a'});
  ASSERT_TRUE(a->valid);
  EXPECT_TRUE(a->valid());
  EXPECT_EQ(b->data, base::Bytes{'b'});
  EXPECT_FALSE(b->valid);
}

}  // namespace
}  // namespace corvane::pty
