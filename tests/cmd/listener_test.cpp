// The console's listening socket: connections arrive as blocking TcpConns
// carrying bytes and ends both ways, stop() ends a waiting accept, and a
// port in use is refused.
#include "listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "base/context.h"

namespace corvane::devrelay {
namespace {

using namespace std::chrono_literals;

std::string readAll(transport::TcpConn& c) {
  std::string out;
  std::uint8_t buf[1024];
  for (;;) {
    auto n = c.read(buf);
    if (!n) {
      EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(LoopbackListenerTest, AcceptedConnectionsCarryBytesAndEndsBothWays) {
  auto l = listenLoopback(0);
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_NE((*l)->port(), 0);
  for (int round = 0; round < 2; ++round) {
    auto client = transport::connectLoopback(base::Context::background(), (*l)->port(), 10s);
    ASSERT_TRUE(client) << client.error().text();
    auto server = (*l)->accept();
    ASSERT_TRUE(server) << server.error().text();
    ASSERT_TRUE((*client)->write(bytes("request")));
    (*client)->closeWrite();
    EXPECT_EQ(readAll(**server), "request");
    ASSERT_TRUE((*server)->write(bytes("answer " + std::to_string(round))));
    (*server)->closeWrite();
    EXPECT_EQ(readAll(**client), "answer " + std::to_string(round));
  }
}

TEST(LoopbackListenerTest, StopEndsAWaitingAcceptAndLaterOnes) {
  auto l = listenLoopback(0);
  ASSERT_TRUE(l) << l.error().text();
  LoopbackListener& listener = **l;
  auto waiting = std::async(std::launch::async, [&] { return listener.accept(); });
  // Whether stop() comes before or during the accept, the accept ends.
  listener.stop();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::kClosed)) << r.error().text();
  auto again = listener.accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), base::kClosed));
}

TEST(LoopbackListenerTest, APortInUseIsRefusedAndFreeAgainAfterwards) {
  std::uint16_t port = 0;
  {
    auto first = listenLoopback(0);
    ASSERT_TRUE(first) << first.error().text();
    port = (*first)->port();
    auto second = listenLoopback(port);
    EXPECT_FALSE(second);
  }
  auto third = listenLoopback(port);
  EXPECT_TRUE(third) << third.error().text();
}

}  // namespace
}  // namespace corvane::devrelay
