// The randomised, growing wait between connection attempts.
//
// The wait doubles with each failed attempt, from about 2 s to 30 s, and is
// spread by ±20 % so that agents cut off together (a relay restart) do not
// all dial again in the same instant.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"

namespace corvane::backoff {

// The longest wait: a relay that is back should not wait on us for long.
inline constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(30);

// The wait after the attempt counter `attempt`: 2^k seconds, k the counter
// clamped to 1..5, times a factor from 0.8 to 1.2 in steps of 0.0001 drawn
// from RandomUint64(), at most kMaxDelay:
//   1 -> 1.6..2.4 s, 2 -> 3.2..4.8 s, 3 -> 6.4..9.6 s, 4 -> 12.8..19.2 s,
//   5 and more -> 25.6..30 s. A counter below 1 counts as 1.
// Any thread.
[[nodiscard]] std::chrono::nanoseconds Delay(std::int64_t attempt);

// Delay's arithmetic with the random value given: the factor is
// (8000 + random % 4001) / 10000. Exposed for tests.
[[nodiscard]] std::chrono::nanoseconds delayFor(std::int64_t attempt, std::uint64_t random);

// A random value from the cryptographic generator; should that fail, the
// current time in nanoseconds since the Unix epoch, which still spreads
// agents apart. Any thread.
[[nodiscard]] std::uint64_t RandomUint64();

// Waits for `delay` or until ctx ends, whichever comes first. True when the
// whole delay passed with ctx still running; false when ctx ended (at once
// when it had already ended). Any thread.
bool Wait(const base::Context& ctx, std::chrono::nanoseconds delay);

}  // namespace corvane::backoff
