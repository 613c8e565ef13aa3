#include "base/sha256_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto.h"

namespace corvane::base {
namespace {

constexpr std::size_t kBlock = Sha256Pipe::kBlock;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// Feeds data through the pipe in commits of at most `step` bytes, as a
// reader that returns short counts would, and checks that committed bytes
// stay as written until the next room().
Sha256Digest piped(const std::vector<std::uint8_t>& data, std::size_t step) {
  Sha256Pipe pipe;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::span<std::uint8_t> room = pipe.room();
    EXPECT_FALSE(room.empty());
    const std::size_t n = std::min({room.size(), step, data.size() - at});
    std::memcpy(room.data(), data.data() + at, n);
    pipe.commit(n);
    EXPECT_EQ(std::memcmp(room.data(), data.data() + at, n), 0);
    at += n;
  }
  return pipe.finish();
}

TEST(Sha256PipeTest, DigestMatchesOneShotHash) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t step;
  };
  const Case cases[] = {
      {"empty", 0, 1},
      {"one byte", 1, 1},
      {"less than a block", kBlock - 1, kBlock},
      {"exactly a block", kBlock, kBlock},
      {"a block and a byte", kBlock + 1, kBlock},
      {"more blocks than are in flight", (Sha256Pipe::kDepth * 3 + 1) * kBlock + 7, kBlock},
      {"short commits across block edges", 3 * kBlock + 5, 100'003},
      {"a byte at a time past the first block", kBlock + 300, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> data = pattern(c.size);
    EXPECT_EQ(piped(data, c.step), sha256(data));
  }
}

TEST(Sha256PipeTest, EmptyCommitsAddNothing) {
  const std::vector<std::uint8_t> data = pattern(2 * kBlock + 9);
  Sha256Pipe pipe;
  std::size_t at = 0;
  while (at < data.size()) {
    pipe.commit(0);
    const std::span<std::uint8_t> room = pipe.room();
    const std::size_t n = std::min(room.size(), data.size() - at);
    std::memcpy(room.data(), data.data() + at, n);
    pipe.commit(n);
    at += n;
  }
  EXPECT_EQ(pipe.finish(), sha256(data));
}

TEST(Sha256PipeTest, DroppedMidwayEndsItsThread) {
  // A transfer that fails part-way destroys the pipe with blocks still in
  // flight: the destructor must return, not wait for a finish.
  const std::vector<std::uint8_t> data = pattern(Sha256Pipe::kDepth * kBlock);
  for (int round = 0; round < 20; ++round) {
    Sha256Pipe pipe;
    for (std::size_t at = 0; at < data.size();) {
      const std::span<std::uint8_t> room = pipe.room();
      std::memcpy(room.data(), data.data() + at, room.size());
      pipe.commit(room.size());
      at += room.size();
    }
  }
}

}  // namespace
}  // namespace corvane::base
