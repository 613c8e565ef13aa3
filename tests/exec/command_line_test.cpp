// The Windows command line of an argument vector, as text. The Windows
// process tests also run it through a real program's C run time.
#include "exec/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::exec {
namespace {

TEST(CommandLine, ElementsAreQuotedOnlyWhereTheRunTimeRulesNeedIt) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"C:\\dir\\file", "C:\\dir\\file"},          // backslashes alone stay as they are
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},      // doubled before the closing quote
      {"trail\\", "trail\\"},                       // no quotes, nothing to double
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},                 // one backslash then a quote: 3 and \"
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},           // two backslashes then a quote: 5 and \"
      {"a\\\\b c", "\"a\\\\b c\""},                 // not before a quote: unchanged
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(quoteArgument(c.arg), c.quoted) << c.arg;
  }
}

TEST(CommandLine, TheProgramIsQuotedWithoutEscapes) {
  const std::vector<std::string> argv = {"C:\\Program Files\\x.exe", "", "a b", "c"};
  EXPECT_EQ(windowsCommandLine(argv), "\"C:\\Program Files\\x.exe\" \"\" \"a b\" c");
  const std::vector<std::string> one = {"cmd"};
  EXPECT_EQ(windowsCommandLine(one), "cmd");
}

}  // namespace
}  // namespace corvane::exec
