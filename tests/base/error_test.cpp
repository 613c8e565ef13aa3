#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::base {
namespace {

inline constexpr Sentinel kTruncated{"truncated stream"};
// Same text as kTruncated, different identity.
inline constexpr Sentinel kTruncatedLookalike{"truncated stream"};
inline constexpr Sentinel kSlow{"too slow", true};

Error wrapTimes(Error e, int times) {
  for (int i = 0; i < times; ++i) e = Error::wrap("layer " + std::to_string(i) + ": ", e);
  return e;
}

TEST(ErrorTest, EmptyErrorIsOk) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(static_cast<bool>(e));
  EXPECT_EQ(e.text(), "");
  EXPECT_TRUE(e.cause().ok());
  EXPECT_EQ(e.sentinel(), nullptr);
  EXPECT_FALSE(is(e, kEOF));
  EXPECT_FALSE(isTimeout(e));
}

TEST(ErrorTest, IsMatchesByIdentityThroughWraps) {
  struct Case {
    const char* name;
    Error err;
    const Sentinel* sentinel;
    bool want;
  };
  const std::vector<Case> cases = {
      {"sentinel itself", Error(kTruncated), &kTruncated, true},
      {"wrapped once", wrapTimes(kTruncated, 1), &kTruncated, true},
      {"wrapped three times", wrapTimes(kTruncated, 3), &kTruncated, true},
      {"withText keeps identity", Error::withText(kTruncated, "stream ended at 12"), &kTruncated,
       true},
      {"withText wrapped", wrapTimes(Error::withText(kTruncated, "x"), 2), &kTruncated, true},
      {"same text, other identity", Error(kTruncated), &kTruncatedLookalike, false},
      {"lookalike wrapped", wrapTimes(kTruncatedLookalike, 2), &kTruncated, false},
      {"plain error with sentinel text", Error(std::string("truncated stream")), &kTruncated,
       false},
      {"other sentinel", wrapTimes(kEOF, 2), &kUnexpectedEOF, false},
      {"wrap of plain error", wrapTimes(Error(std::string("disk full")), 2), &kTruncated, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is(c.err, *c.sentinel), c.want);
  }
}

TEST(ErrorTest, IsTimeout) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"deadline exceeded", Error(kDeadlineExceeded), true},
      {"deadline exceeded wrapped twice", wrapTimes(kDeadlineExceeded, 2), true},
      {"own time-out sentinel", wrapTimes(Error::withText(kSlow, "dial took too long"), 1), true},
      {"canceled", Error(kCanceled), false},
      {"canceled wrapped twice", wrapTimes(kCanceled, 2), false},
      {"plain text mentioning a deadline", Error(std::string("context deadline exceeded")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTimeout(c.err), c.want);
  }
}

TEST(ErrorTest, WrapText) {
  Error cause(std::string("unexpected end of JSON input"));
  Error e = Error::wrap("corrupt config: ", cause);
  EXPECT_EQ(e.text(), "corrupt config: unexpected end of JSON input");
  EXPECT_EQ(e.sentinel(), nullptr);
  EXPECT_EQ(e.cause().text(), cause.text());

  Error outer = Error::wrap("load: ", e);
  EXPECT_EQ(outer.text(), "load: corrupt config: unexpected end of JSON input");
  EXPECT_EQ(outer.cause().cause().text(), "unexpected end of JSON input");
}

TEST(ErrorTest, WithTextKeepsIdentityAndOwnText) {
  Error e = Error::withText(kDeadlineExceeded, "handshake timed out");
  EXPECT_EQ(e.text(), "handshake timed out");
  EXPECT_EQ(e.sentinel(), &kDeadlineExceeded);
  EXPECT_TRUE(is(e, kDeadlineExceeded));
  EXPECT_TRUE(isTimeout(e));
  EXPECT_EQ(Error(kDeadlineExceeded).text(), "context deadline exceeded");
}

// --- Result ---

Result<int> parsePositive(int v) {
  if (v <= 0) return Error(std::string("not positive"));
  return v;
}

Result<int> doubled(int v) {
  CORVANE_ASSIGN_OR_RETURN(int x, parsePositive(v));
  return 2 * x;
}

Status checkBoth(int a, int b) {
  CORVANE_RETURN_IF_ERROR(parsePositive(a));
  CORVANE_RETURN_IF_ERROR(parsePositive(b));
  return ok();
}

Result<std::unique_ptr<int>> makeBox(int v) {
  if (v < 0) return kEOF;
  return std::make_unique<int>(v);
}

Result<int> unbox(int v) {
  CORVANE_ASSIGN_OR_RETURN(std::unique_ptr<int> box, makeBox(v));
  return *box;
}

TEST(ResultTest, ValueAndError) {
  Result<int> good = parsePositive(7);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  EXPECT_EQ(good.value_or(-1), 7);

  Result<int> bad = parsePositive(0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "not positive");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(ResultTest, SentinelErrorKeepsIdentity) {
  Result<std::string> r = kClosed;
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kClosed));
  EXPECT_EQ(r.value_or("fallback"), "fallback");
}

TEST(ResultTest, AssignOrReturn) {
  EXPECT_EQ(doubled(4).value(), 8);
  Result<int> r = doubled(-4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not positive");
}

TEST(ResultTest, ReturnIfError) {
  EXPECT_TRUE(checkBoth(1, 2).has_value());
  Status s = checkBoth(1, -2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "not positive");
}

TEST(ResultTest, ReturnIfErrorOnLvalueOfMoveOnlyResult) {
  auto check = [](const Result<std::unique_ptr<int>>& r) -> Status {
    CORVANE_RETURN_IF_ERROR(r);
    return ok();
  };
  EXPECT_TRUE(check(makeBox(1)).has_value());
  EXPECT_TRUE(is(check(makeBox(-1)).error(), kEOF));
}

TEST(ResultTest, MoveOnlyValue) {
  Result<std::unique_ptr<int>> r = makeBox(5);
  ASSERT_TRUE(r);
  std::unique_ptr<int> box = std::move(r).value();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(*box, 5);

  EXPECT_EQ(unbox(3).value(), 3);
  EXPECT_TRUE(is(unbox(-3).error(), kEOF));

  // value_or on an rvalue moves the value out.
  std::unique_ptr<int> fromGood = makeBox(9).value_or(nullptr);
  ASSERT_NE(fromGood, nullptr);
  EXPECT_EQ(*fromGood, 9);
  EXPECT_EQ(makeBox(-1).value_or(nullptr), nullptr);
}

TEST(ResultTest, StatusDefaultsToSuccess) {
  Status s;
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(s.error().ok());
  Status failed = Error::wrap("save: ", kClosed);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "save: use of closed object");
}

TEST(ResultDeathTest, ValueOfFailureAborts) {
  EXPECT_DEATH((void)parsePositive(0).value(), "not positive");
}

}  // namespace
}  // namespace corvane::base
