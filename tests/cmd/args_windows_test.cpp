// The programs take their arguments as Windows hands them over, in UTF-16:
// an argument outside the system's code page reaches them intact (it comes
// back unchanged in the complaint about it).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/windows.h"

namespace corvane {
namespace {

struct ArgCase {
  const char* name;
  const char* program;
  std::string arg;
  std::string said;  // what the program says about the argument
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class ProgramArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ProgramArguments, ArriveAsUtf8) {
  const ArgCase& c = GetParam();
  const testsupport::Ran r = testsupport::runProgram(c.program, {c.arg}, /*withStderr=*/true);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramArguments,
    ::testing::Values(
        ArgCase{"AgentLatin", CORVANE_AGENT_BINARY, "-J\xc3\xbcrgen",
                "flag provided but not defined: -J\xc3\xbcrgen"},
        ArgCase{"AgentCjk", CORVANE_AGENT_BINARY, "-\xe6\x95\xb0\xe6\x8d\xae",
                "flag provided but not defined: -\xe6\x95\xb0\xe6\x8d\xae"},
        ArgCase{"CommandLatin", CORVANE_BINARY, "J\xc3\xbcrgen", "unknown command J\xc3\xbcrgen"},
        // Beyond the basic plane: a surrogate pair in UTF-16.
        ArgCase{"CommandAstral", CORVANE_BINARY, "\xf0\x9f\x93\x81",
                "unknown command \xf0\x9f\x93\x81"}),
    [](const ::testing::TestParamInfo<ArgCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace corvane
