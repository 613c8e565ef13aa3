#include "pty/controller_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::pty {
namespace {

TEST(FirstDefaultTarget, TakesOnlyAValidFirstEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::string want;
  };
  const Case kCases[] = {
      {"none", {}, ""},
      {"plain", {"node-7"}, "node-7"},
      {"all allowed characters", {"aZ09-._"}, "aZ09-._"},
      {"64 characters", {std::string(64, 'x')}, std::string(64, 'x')},
      {"65 characters", {std::string(65, 'x')}, ""},
      {"empty", {""}, ""},
      {"blank", {"a b"}, ""},
      {"slash", {"a/b"}, ""},
      {"non-ASCII letter", {"n\xc3\xa9"}, ""},
      {"later entries never looked at", {"bad target", "good"}, ""},
      {"first of several", {"first", "second"}, "first"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstDefaultTarget(c.targets), c.want);
  }
}

TEST(ShellEnvironment, DropsTheAgentsTargetInAnyCaseAndSortsWithoutCase) {
  const std::vector<std::string> agent = {"PATH=/bin", "default_target=agent-own", "b=2",
                                          "Default_Target=x", "A=1", "DEFAULT_TARGETS=kept"};
  EXPECT_EQ(shellEnvironment(agent, "ctl-1"),
            (std::vector<std::string>{"A=1", "b=2", "DEFAULT_TARGET=ctl-1", "DEFAULT_TARGETS=kept",
                                      "PATH=/bin"}));
  EXPECT_EQ(shellEnvironment(agent, ""),
            (std::vector<std::string>{"A=1", "b=2", "DEFAULT_TARGETS=kept", "PATH=/bin"}));
  // An entry without "=" is a name of its own.
  EXPECT_EQ(shellEnvironment(std::vector<std::string>{"DEFAULT_TARGET"}, ""),
            std::vector<std::string>{});
}

TEST(EnvironmentBlock, EntriesEndWithNulAndTheBlockWithTwo) {
  EXPECT_EQ(environmentBlock(std::vector<std::string>{"A=1", "B=2"}),
            std::string("A=1\0B=2\0\0", 9));
  EXPECT_EQ(environmentBlock(std::vector<std::string>{}), std::string("\0\0", 2));
}

TEST(WindowsShellCommand, UsesComspecOnlyWhenItIsTheInterpreter) {
  struct Case {
    const char* comspec;
    const char* systemRoot;
    const char* want;
  };
  const Case kCases[] = {
      {R"(C:\Windows\system32\cmd.exe)", R"(C:\Windows)", R"(C:\Windows\system32\cmd.exe)"},
      {R"(D:\TOOLS\CMD.EXE)", R"(C:\Windows)", R"(D:\TOOLS\CMD.EXE)"},
      {R"(C:\tools\pwsh.exe)", R"(C:\Windows)", R"(C:\Windows\System32\cmd.exe)"},
      {"cmd.exe", R"(C:\Windows)", R"(C:\Windows\System32\cmd.exe)"},
      {"", "", "cmd.exe"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.comspec);
    EXPECT_EQ(windowsShellCommand(c.comspec, c.systemRoot), c.want);
  }
}

}  // namespace
}  // namespace corvane::pty
