#include "base/address.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(SplitHostPort, Cases) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: error
    const char* port;
  };
  const Case kCases[] = {
      {"a:1", "a", "1"},
      {"[::1]:80", "::1", "80"},
      {"host:", "host", ""},
      {":9", "", "9"},
      {"", nullptr, nullptr},
      {"a", nullptr, nullptr},
      {"a:b:c", nullptr, nullptr},
      {"::1:80", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"[::1]80", nullptr, nullptr},
      {"[::1]:80:90", nullptr, nullptr},
      {"[a:1", nullptr, nullptr},
      {"a]:1", nullptr, nullptr},
      {"[a]b]:1", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const auto got = splitHostPort(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

}  // namespace
}  // namespace corvane::base
