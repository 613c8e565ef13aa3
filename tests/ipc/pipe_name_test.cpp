// The user part of the default endpoint name: the same on every platform.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "ipc/broker.h"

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

}  // namespace
}  // namespace corvane::ipc
