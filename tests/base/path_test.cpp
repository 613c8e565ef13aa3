#include "base/path.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  static constexpr Case kCases[] = {
      // Already clean.
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"/abc/def", "/abc/def"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      // Trailing and repeated separators.
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//", "/"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"a//b/./", "a/b"},
      // "." elements.
      {"./", "."},
      {"./abc", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def/.", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"/a/b/../c/", "/a/c"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"../../a/..", "../.."},
      {"a/../../b", "../b"},
      // Names that merely start with dots are ordinary elements.
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {".a/..b/b..", ".a/..b/b.."},
      {"/..a/../b", "/b"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
    // Cleaning is idempotent.
    EXPECT_EQ(cleanPath(c.want), c.want);
  }
}

}  // namespace
}  // namespace corvane::base
