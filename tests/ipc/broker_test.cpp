#include "ipc/broker.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/encoding.h"

namespace corvane::ipc {
namespace {

std::string suffix(std::string_view name) {
  const auto d = base::sha256(name);
  return "-" + base::hexEncode(std::span(d).first(4));
}

TEST(PipeNameUser, Forms) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"", "current-user"},
      {"alice", "alice"},
      {"ALICE", "alice"},  // lowering alone marks nothing
      {"a.b-c_9", "a.b-c_9"},
      {"John Smith", "john_smith" + suffix("John Smith")},
      {"DOMAIN\\bob", "domain_bob" + suffix("DOMAIN\\bob")},
      {"Jos\xC3\xA9", "jos_" + suffix("Jos\xC3\xA9")},  // one character, one '_'
      {"a\xFF" "b", "a_b" + suffix("a\xFF" "b")},         // an invalid byte
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pipeNameUser(c.in), c.want);
  }
}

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
