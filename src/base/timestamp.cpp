#include "base/timestamp.h"

#include <charconv>
#include <cstdio>

#include "base/os.h"

namespace corvane::base {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The zone offset in force at the given instant in the local zone.
std::int32_t localOffset(std::int64_t unixSeconds) { return os::localOffsetSeconds(unixSeconds); }

Error parseError(std::string_view text, std::string_view what) {
  std::string msg = "parsing time \"";
  msg += text;
  msg += "\": ";
  msg += what;
  return Error(std::move(msg));
}

// Reads exactly n digits at pos.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Timestamp Timestamp::fromTimePoint(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Timestamp ts;
  ts.unixSeconds = floorDiv(ns, 1'000'000'000);
  ts.nanos = static_cast<std::int32_t>(ns - ts.unixSeconds * 1'000'000'000);
  return ts;
}

std::chrono::system_clock::time_point Timestamp::toTimePoint() const {
  using std::chrono::system_clock;
  // Clamp to what the clock's representation can hold (about years 1678 to 2262).
  constexpr std::int64_t kLimit = 9'000'000'000;
  if (unixSeconds <= -kLimit) return system_clock::time_point::min();
  if (unixSeconds >= kLimit) return system_clock::time_point::max();
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

std::string formatRFC3339(const Timestamp& t) {
  const std::int32_t offset =
      t.isZero() ? 0 : t.offsetSeconds.value_or(localOffset(t.unixSeconds));
  const std::int64_t local = t.unixSeconds + offset;
  const std::int64_t dayCount = floorDiv(local, kSecondsPerDay);
  const std::int64_t secOfDay = local - dayCount * kSecondsPerDay;
  const year_month_day ymd{sys_days{days{dayCount}}};

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string_view frac(buf, static_cast<std::size_t>(n));
    while (frac.back() == '0') frac.remove_suffix(1);
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    const int abs = offset < 0 ? -offset : offset;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', abs / 3600,
                      abs / 60 % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<Timestamp> parseRFC3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return parseError(s, "not in the form 2006-01-02T15:04:05Z07:00");
  }
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return parseError(s, "day out of range");
  if (hour > 23 || minute > 59 || second > 59) return parseError(s, "time out of range");

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t end = ++pos;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    const std::size_t count = end - pos;
    if (count == 0 || count > 9) return parseError(s, "bad fraction of a second");
    int v = 0;
    if (!digits(s, pos, count, v)) return parseError(s, "bad fraction of a second");
    for (std::size_t i = count; i < 9; ++i) v *= 10;
    nanos = v;
    pos = end;
  }

  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return parseError(s, "bad zone offset");
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return parseError(s, "missing zone offset");
  }
  if (pos != s.size()) return parseError(s, "extra text after the time");

  Timestamp t;
  const std::int64_t dayCount = sys_days{ymd}.time_since_epoch().count();
  t.unixSeconds = dayCount * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace corvane::base
