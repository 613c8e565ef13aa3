#include "base/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

TEST(MemoryTest, ReleaseFromManyThreadsAtOnce) {
  // Loops of several endpoints trim at the same moment; the first trims of
  // a process must not meet half-made allocator state either.
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int k = 0; k < 50; ++k) releaseFreeMemory();
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace corvane::base
