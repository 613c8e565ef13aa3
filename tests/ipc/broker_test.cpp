#include "ipc/broker.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::ipc {
namespace {

TEST(DefaultPath, EnvironmentOverrideAndUserSocket) {
  ::setenv("CORVANE_SOCKET", "/run/custom.sock", 1);
  EXPECT_EQ(DefaultPath(), "/run/custom.sock");
  ::unsetenv("CORVANE_SOCKET");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  ::setenv("USER", "Ann", 1);
  EXPECT_EQ(DefaultPath(), "/run/user/1000/corvane-ann.sock");
}

}  // namespace
}  // namespace corvane::ipc
