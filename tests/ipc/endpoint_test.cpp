// The local endpoint on either platform: a second endpoint on the same path
// is refused, and a tool's request makes the round trip.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <random>
#include <string>

#include "ipc/broker.h"
#include "support/files.h"
#include "support/ipc.h"

namespace corvane::ipc {
namespace {

using protocol::Message;
using protocol::textMember;

class EndpointTest : public ::testing::Test {
 protected:
  // A path of this test alone: a pipe name on Windows, a socket in a fresh
  // directory elsewhere.
  std::string uniquePath() {
#if defined(_WIN32)
    std::random_device random;
    return "\\\\.\\pipe\\corvane-test-" + std::to_string(random()) + std::to_string(random());
#else
    return (dir_.path() / "run" / "agent.sock").string();
#endif
  }

  testsupport::TempDir dir_;
};

TEST_F(EndpointTest, SecondEndpointIsRefusedAndTheFirstServes) {
  const std::string path = uniquePath();
  auto first = Broker::NewBroker(path);
  ASSERT_TRUE(first->Start());
  auto second = Broker::NewBroker(path);
  const base::Status st = second->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), kEndpointInUse));
  EXPECT_EQ(st.error().text(), "IPC endpoint is already in use: " + path);
  second.reset();

  auto tool = testsupport::LocalTool::dial(path);
  ASSERT_NE(tool, nullptr);
  ASSERT_TRUE(tool->send({{"op", "file_copy"}}));
  const Message m = tool->answer();
  EXPECT_EQ(textMember(m, "type"), "file_error");
  EXPECT_EQ(textMember(m, "code"), "connection_lost");
  EXPECT_EQ(textMember(m, "message"), "file service unavailable");
  EXPECT_TRUE(tool->closedByAgent());
  EXPECT_TRUE(first->Close());
}

#if defined(_WIN32)
TEST_F(EndpointTest, PipeNameNeedsThePipePrefix) {
  for (const std::string& path : {std::string("C:\\agent.sock"), std::string("\\\\.\\pip")}) {
    SCOPED_TRACE(path);
    auto b = Broker::NewBroker(path);
    const base::Status st = b->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "named pipe path must start with \\\\.\\pipe\\ : " + path);
  }
  // The prefix is compared without letter case.
  auto upper = Broker::NewBroker("\\\\.\\PIPE\\corvane-test-upper-" +
                                 std::to_string(::GetCurrentProcessId()));
  EXPECT_TRUE(upper->Start());
}
#endif

}  // namespace
}  // namespace corvane::ipc
