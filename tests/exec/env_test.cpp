// The environment a command inherits: which of the agent's variables it
// keeps, in which order and spelling, and how a later entry replaces an
// earlier one of the same name (names compared with letter case on POSIX
// systems, without it on Windows).
#include "exec/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "support/windows.h"
#endif

namespace corvane::exec {
namespace {

#if defined(_WIN32)

TEST(BaseEnv, KeepsTheListedNamesInAnyCaseInTheSystemsOrderAndSpelling) {
  const std::vector<std::string> agent = {
      "Path=C:\\bin",   "SECRET=x",     "=C:=C:\\",       "windir=C:\\W", "PATHEXT=.EXE",
      "TEMP",           "PathX=no",     "Pat=no",         "TMP=",         "HOME=C:\\h",
      "systemroot=C:\\Windows", "USERNAME=a", "NUMBER_OF_PROCESSORS=2", "CORVANE_SOCKET=x"};
  EXPECT_EQ(baseEnvOf(agent),
            (std::vector<std::string>{"Path=C:\\bin", "windir=C:\\W", "PATHEXT=.EXE", "TMP=",
                                      "systemroot=C:\\Windows", "USERNAME=a",
                                      "NUMBER_OF_PROCESSORS=2"}));
}

TEST(BaseEnv, ReadsTheAgentsEnvironmentAfresh) {
  const testsupport::ScopedVariable path(L"Path", L"C:\\corvane-test-bin");
  const testsupport::ScopedVariable secret(L"CORVANE_TEST_SECRET", L"x");
  const testsupport::ScopedVariable domain(L"USERDOMAIN", nullptr);
  const std::vector<std::string> env = baseEnv();
  const auto has = [&](std::string_view prefix) {
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_TRUE(has("Path=C:\\corvane-test-bin")) << ::testing::PrintToString(env);
  EXPECT_FALSE(has("CORVANE_TEST_SECRET=")) << ::testing::PrintToString(env);
  EXPECT_FALSE(has("USERDOMAIN=")) << "a variable the agent lacks is absent for the command too";
}

TEST(MergeEnv, ALaterNameInAnyCaseReplacesTheEarlierInItsPlace) {
  const std::vector<std::string> in = {"Path=C:\\bin", "HOME=C:\\h", "X=1", "path=C:\\mine",
                                       "x=2", "Y=3"};
  EXPECT_EQ(mergeEnv(in),
            (std::vector<std::string>{"path=C:\\mine", "HOME=C:\\h", "x=2", "Y=3"}));
}

#else

TEST(BaseEnv, KeepsTheListedNamesInTheSystemsOrderAndCase) {
  const std::vector<std::string> agent = {
      "TZ=UTC",      "SECRET=x", "path=/nope", "HOME=/home/a", "=C:=C:\\",
      "PATH=/bin",   "LANG",     "USER=a",     "LC_ALL=C",     "PATHEXT=.EXE"};
  EXPECT_EQ(baseEnvOf(agent),
            (std::vector<std::string>{"TZ=UTC", "HOME=/home/a", "PATH=/bin", "USER=a",
                                      "LC_ALL=C"}));
}

TEST(MergeEnv, ALaterNameReplacesTheEarlierInItsPlace) {
  const std::vector<std::string> in = {"PATH=/bin", "HOME=/h", "X=1", "PATH=/mine", "path=/low",
                                       "X=2"};
  EXPECT_EQ(mergeEnv(in),
            (std::vector<std::string>{"PATH=/mine", "HOME=/h", "X=2", "path=/low"}));
}

#endif

}  // namespace
}  // namespace corvane::exec
