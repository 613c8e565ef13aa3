// Exclude patterns, as tables of patterns and paths.
#include "dirsync/match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::dirsync {
namespace {

TEST(CompilePattern, RefusesMalformedPatterns) {
  const std::string kRefused[] = {"", "/", "//", "a//b", "/a//", std::string(257, 'x'),
                                  std::string("a\0b", 3), "a/", "/"};
  for (const std::string& p : kRefused) {
    if (p == "a/") continue;  // valid: directory-only
    SCOPED_TRACE(p);
    auto c = compilePattern(p);
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::is(c.error(), kInvalidPattern));
    EXPECT_EQ(c.error().text(), "invalid exclude pattern");
  }
  EXPECT_TRUE(compilePattern(std::string(256, 'x')));
  auto dirOnly = compilePattern("/a/b/");
  ASSERT_TRUE(dirOnly);
  EXPECT_TRUE(dirOnly->dirOnly);
  EXPECT_EQ(dirOnly->segments, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dirOnly->raw, "/a/b/");
  auto floating = compilePattern("*.o");
  ASSERT_TRUE(floating);
  EXPECT_EQ(floating->segments, (std::vector<std::string>{"**", "*.o"}));
}

TEST(NewMatcher, RefusesMoreThan64PatternsOrAnyInvalidOne) {
  EXPECT_TRUE(NewMatcher(std::vector<std::string>(64, "x")));
  auto tooMany = NewMatcher(std::vector<std::string>(65, "x"));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(), "invalid exclude pattern");
  EXPECT_FALSE(NewMatcher({"ok", "a//b"}));
}

TEST(Matcher, ExcludesWholePaths) {
  struct Case {
    const char* pattern;
    const char* path;
    bool isDir;
    bool excluded;
  };
  const Case kCases[] = {
      {"*.log", "x.log", false, true},
      {"*.log", "a/b/x.log", false, true},
      {"*.log", "a/x.log/b", false, false},
      {"logs/", "x/logs", true, true},
      {"logs/", "x/logs", false, false},
      {"/logs", "logs", false, true},
      {"/logs", "x/logs", true, false},
      {"logs", "logs", false, true},
      {"logs", "x/logs", true, true},
      {"src", "src/main.c", false, false},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "a/x/y/c", false, false},
      {"/a/**", "a", true, true},
      {"/a/**", "a/x/y", false, true},
      {"a/**", "z/a/q", false, true},
      {"**", "anything/at/all", false, true},
      {"/**/**/x", "x", false, true},
      {"*.TXT", "notes.txt", false, false},
      {"?.txt", "é.txt", false, true},   // one code point, two bytes
      {"??.txt", "é.txt", false, false},
      {"a*b*c", "aXbYbZc", false, true},
      {"a*b*c", "aXbYc!", false, false},
      {"*", "", false, false},  // the empty path is never excluded
      {"[ab]", "a", false, false},
      {"[ab]", "[ab]", false, true},
      {"a\\*", "a\\xyz", false, true},  // a backslash is an ordinary character
      {"x*", "x", false, true},
      {"*x*", "abc", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    auto m = NewMatcher({c.pattern});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Match(c.path, c.isDir), c.excluded);
  }
  EXPECT_FALSE(Matcher().Match("a", true));
}

TEST(Matcher, ManyDoubleStarsStayCheap) {
  // Every "**" could stand for any number of elements; the match is still
  // decided in time proportional to pattern times path length.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "**/x/";
  pattern += "y";
  std::string path;
  for (int i = 0; i < 1000; ++i) path += "x/";
  path += "z";
  auto m = NewMatcher({pattern});
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Match(path, false));
}

}  // namespace
}  // namespace corvane::dirsync
