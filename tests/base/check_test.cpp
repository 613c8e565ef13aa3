#include "base/check.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(CheckDeathTest, ABrokenInvariantStopsWithItsConditionAndPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int items = 2;
  EXPECT_DEATH(CORVANE_CHECK(items == 3), "fatal: check failed: items == 3 at .*check_test.cpp:");
  EXPECT_DEATH(fatal("no random source"), "fatal: no random source at .*check_test.cpp");
}

TEST(Check, AHoldingConditionDoesNothing) {
  CORVANE_CHECK(1 + 1 == 2);
  CORVANE_DCHECK(true);
}

}  // namespace
}  // namespace corvane::base
