// A point in time that can be written as RFC 3339 text and read back.
//
// Covers years 0 to 9999 (the zero time is 0001-01-01T00:00:00Z, which counts
// as "unset"), keeps nanoseconds, and remembers the zone offset it was read
// with so that a value read from a file is written back as it was. A value
// made from the clock has no offset of its own and is written in the local
// zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::base {

struct Timestamp {
  // Seconds of 0001-01-01T00:00:00Z since the Unix epoch.
  static constexpr std::int64_t kZeroSeconds = -62135596800;

  std::int64_t unixSeconds = kZeroSeconds;
  std::int32_t nanos = 0;                     // 0 to 999999999
  std::optional<std::int32_t> offsetSeconds;  // zone to write in; none: local

  [[nodiscard]] static Timestamp fromTimePoint(std::chrono::system_clock::time_point t);
  [[nodiscard]] bool isZero() const { return unixSeconds == kZeroSeconds && nanos == 0; }
  [[nodiscard]] std::chrono::system_clock::time_point toTimePoint() const;

  // Same instant, whatever the zone.
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
  }
};

// RFC 3339 with as many fraction digits as the value needs (none for whole
// seconds) and the value's zone offset, or the local one; offset zero is
// written "Z". The zero time is written "0001-01-01T00:00:00Z".
//   2026-12-14T06:34:27.5+01:00
[[nodiscard]] std::string formatRFC3339(const Timestamp& t);

// Reads RFC 3339 text: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9
// digits, then "Z" or "+HH:MM"/"-HH:MM". Fields are range-checked.
// Error: parsing time "<text>": <what is wrong>.
[[nodiscard]] Result<Timestamp> parseRFC3339(std::string_view text);

}  // namespace corvane::base
