#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>


namespace corvane::base {
namespace {

std::string hexOf(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

TEST(Sha256Test, KnownVectors) {
  struct Case {
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hexOf(sha256(c.input)), c.want);
    Sha256 h;
    h.update(c.input);
    EXPECT_EQ(hexOf(h.finish()), c.want);
  }
}

TEST(Sha256Test, PiecesEqualOneShot) {
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>((i * 131 + i / 7) & 0xff);
  }
  const Sha256Digest whole = sha256(data);

  // Odd piece sizes that straddle the 64-byte block boundary in every way,
  // plus empty updates.
  static constexpr std::size_t kSizes[] = {1, 0, 63, 65, 7, 4093, 64, 0, 12345};
  Sha256 h;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    std::size_t n = std::min(kSizes[i % std::size(kSizes)], data.size() - pos);
    h.update(std::span(data).subspan(pos, n));
    pos += n;
  }
  EXPECT_EQ(h.finish(), whole);
}

TEST(Sha256DeathTest, UpdateAfterFinishAborts) {
  Sha256 h;
  (void)h.finish();
  EXPECT_DEATH(h.update("x"), "after finish");
}

TEST(RandomBytesTest, FillsAndDiffers) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  ASSERT_TRUE(randomBytes(a).has_value());
  ASSERT_TRUE(randomBytes(b).has_value());
  // 256 random bits: all zero or equal only if the generator is broken.
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
  EXPECT_NE(a, b);
  EXPECT_TRUE(randomBytes(std::span<std::uint8_t>()).has_value());
}

}  // namespace
}  // namespace corvane::base
