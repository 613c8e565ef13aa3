#include "base/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace corvane::base {
namespace {

// Runs a body with TZ set, restoring it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ"); old != nullptr) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Timestamp, FormatAndParseRoundTrip) {
  struct Case {
    const char* text;
    std::int64_t unixSeconds;
    std::int32_t nanos;
  };
  const Case kCases[] = {
      {"0001-01-01T00:00:00Z", Timestamp::kZeroSeconds, 0},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-12-14T06:34:27.5Z", 1797230067, 500000000},
      {"2026-12-14T06:34:27.000000001Z", 1797230067, 1},
      {"2026-12-14T07:34:27.12+01:00", 1797230067, 120000000},
      {"2026-12-14T01:04:27-05:30", 1797230067, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999},
      {"2000-02-29T12:00:00Z", 951825600, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"0000-03-01T00:00:00Z", -62162035200, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->unixSeconds, c.unixSeconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(formatRFC3339(*t), c.text) << "written back in its own zone";
  }
}

TEST(Timestamp, ParseErrors) {
  const char* kBad[] = {
      "",
      "2026-12-14",
      "2026-12-14T06:34:27",        // no zone
      "2026-12-14 06:34:27Z",       // space separator
      "2026-13-01T00:00:00Z",       // month
      "2026-02-29T00:00:00Z",       // not a leap year
      "2026-12-14T24:00:00Z",       // hour
      "2026-12-14T06:60:00Z",       // minute
      "2026-12-14T06:34:27.Z",      // empty fraction
      "2026-12-14T06:34:27.1234567891Z",  // ten digits
      "2026-12-14T06:34:27+0100",   // offset without colon
      "2026-12-14T06:34:27Zjunk",
  };
  for (const char* s : kBad) {
    SCOPED_TRACE(s);
    const auto t = parseRFC3339(s);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text().rfind(std::string("parsing time \"") + s + "\": ", 0), 0u);
  }
}

TEST(Timestamp, ClockValuesUseTheLocalZoneAndTheZeroTimeIsUTC) {
  ZoneGuard zone("CET-1");  // one hour east of UTC, no daylight saving
  const auto t = Timestamp::fromTimePoint(std::chrono::system_clock::time_point(
      std::chrono::seconds(1797230067) + std::chrono::milliseconds(250)));
  EXPECT_EQ(formatRFC3339(t), "2026-12-14T07:34:27.25+01:00");
  EXPECT_EQ(formatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Timestamp{}.isZero());
  EXPECT_FALSE(t.isZero());
}

TEST(Timestamp, EqualityIsTheSameInstant) {
  EXPECT_EQ(*parseRFC3339("2026-01-01T01:00:00+01:00"), *parseRFC3339("2026-01-01T00:00:00Z"));
  const auto tp = std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1));
  EXPECT_EQ(Timestamp::fromTimePoint(tp).toTimePoint(), tp);
}

}  // namespace
}  // namespace corvane::base
