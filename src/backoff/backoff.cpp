#include "backoff/backoff.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"

namespace corvane::backoff {

namespace {

constexpr std::int64_t kMinExponent = 1;
constexpr std::int64_t kMaxExponent = 5;
// The factor is (kFactorBase + r) / kFactorScale with r in 0..kFactorSpread:
// 0.8 to 1.2 in steps of 0.0001.
constexpr std::uint64_t kFactorBase = 8000;
constexpr std::uint64_t kFactorSpread = 4000;
constexpr std::uint64_t kFactorScale = 10000;
constexpr std::uint64_t kNanosPerSecond = 1000000000;

}  // namespace

std::chrono::nanoseconds delayFor(std::int64_t attempt, std::uint64_t random) {
  const std::int64_t k = std::clamp(attempt, kMinExponent, kMaxExponent);
  const std::uint64_t factor = kFactorBase + random % (kFactorSpread + 1);
  // At most 2^5 * 12000 * 10^9 = 3.84e14: no overflow.
  const std::uint64_t nanos =
      (std::uint64_t{1} << static_cast<unsigned>(k)) * factor * kNanosPerSecond / kFactorScale;
  const std::chrono::nanoseconds delay(static_cast<std::int64_t>(nanos));
  return std::min(delay, kMaxDelay);
}

std::chrono::nanoseconds Delay(std::int64_t attempt) { return delayFor(attempt, RandomUint64()); }

std::uint64_t RandomUint64() {
  std::array<std::uint8_t, 8> bytes{};
  if (base::randomBytes(bytes)) {
    std::uint64_t v = 0;
    for (const std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
  }
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count());
}

bool Wait(const base::Context& ctx, std::chrono::nanoseconds delay) {
  return ctx.sleepFor(std::chrono::duration_cast<base::Context::Duration>(delay));
}

}  // namespace corvane::backoff
