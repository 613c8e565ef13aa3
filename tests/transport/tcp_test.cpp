// The loopback TCP connection's non-blocking write: it takes what the
// socket holds and never waits, keeps the bytes in order with the blocking
// writes after it, and leaves a read on the other thread unharmed.
#include "transport/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "listener.h"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;

std::string readAll(TcpConn& c) {
  std::string out;
  std::vector<std::uint8_t> buf(64 << 10);
  for (;;) {
    auto n = c.read(buf);
    if (!n) {
      EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// A connection made by connectLoopback, and the peer's end of it.
class TcpConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = devrelay::listenLoopback(0);
    ASSERT_TRUE(listener) << listener.error().text();
    auto client = connectLoopback(base::Context::background(), (*listener)->port(), 10s);
    ASSERT_TRUE(client) << client.error().text();
    auto server = (*listener)->accept();
    ASSERT_TRUE(server) << server.error().text();
    client_ = std::move(*client);
    server_ = std::move(*server);
  }

  std::unique_ptr<TcpConn> client_;
  std::unique_ptr<TcpConn> server_;
};

TEST_F(TcpConnTest, TryWriteStopsWhenTheSocketIsFullAndKeepsOrderWithWrite) {
  TcpConn& mine = *client_;
  TcpConn& peer = *server_;

  // A read waits on the connection the whole time the writes go on.
  auto reply = std::async(std::launch::async, [&] { return readAll(mine); });

  // Nobody reads yet, so the socket fills and tryWrite then takes nothing,
  // at once. The bound only stops a broken tryWrite from looping for ever.
  std::string sent;
  std::vector<std::uint8_t> piece(16 << 10);
  std::uint32_t counter = 0;
  bool full = false;
  while (!full && sent.size() < (std::size_t{256} << 20)) {
    for (auto& b : piece) b = static_cast<std::uint8_t>(counter++ * 2654435761u >> 24);
    const std::size_t n = mine.tryWrite(piece);
    ASSERT_LE(n, piece.size());
    sent.append(reinterpret_cast<const char*>(piece.data()), n);
    full = n < piece.size();
  }
  EXPECT_TRUE(full) << "the socket took " << sent.size() << " bytes without filling";
  EXPECT_GT(sent.size(), 0u);

  // The rest goes with a blocking write while the peer drains.
  auto received = std::async(std::launch::async, [&] { return readAll(peer); });
  const std::string tail = "and then the end";
  ASSERT_TRUE(mine.write(base::asBytes(tail)));
  mine.closeWrite();
  EXPECT_TRUE(received.get() == sent + tail);

  const std::string answer = "answer";
  ASSERT_TRUE(peer.write(base::asBytes(answer)));
  peer.closeWrite();
  EXPECT_EQ(reply.get(), answer);
}

// Pieces go out in order, empty ones included, a few small ones in one
// call; a call takes from the first kMaxWritePieces pieces at most, and the
// caller goes on from where it stopped, inside a piece too.
TEST_F(TcpConnTest, TryWriteTakesPiecesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool oneCall;  // an empty socket takes them all at once
  };
  std::vector<std::string> many;
  for (std::size_t i = 0; i < 3 * kMaxWritePieces + 5; ++i) many.push_back(std::to_string(i) + ";");
  const Case cases[] = {
      {"one", {"alone"}, true},
      {"several", {"first,", "second,", "third"}, true},
      {"empty ones among them", {"", "a", "", "", "bc", ""}, true},
      {"large ones that fill the socket",
       {"<", std::string(8 << 20, 'L'), std::string(3 << 20, 'M'), ">"},
       false},
      {"more than one call takes", many, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto received = std::async(std::launch::async, [&] { return readAll(*server_); });
    std::vector<std::span<const std::uint8_t>> left;
    for (const std::string& p : c.pieces) left.push_back(base::asBytes(p));
    std::size_t at = 0;
    for (bool first = true; at < left.size(); first = false) {
      std::size_t n = client_->tryWrite(base::BytePieces(left).subspan(at));
      std::size_t offered = 0;
      for (std::size_t i = at; i < left.size() && i < at + kMaxWritePieces; ++i) {
        offered += left[i].size();
      }
      ASSERT_LE(n, offered);
      if (first && c.oneCall) {
        EXPECT_EQ(n, offered);
      }
      // From where the call stopped; a full socket took nothing and the
      // peer is draining it.
      for (; at < left.size() && n >= left[at].size(); ++at) n -= left[at].size();
      if (n > 0) left[at] = left[at].subspan(n);
    }
    client_->closeWrite();
    std::string expected;
    for (const std::string& p : c.pieces) expected += p;
    EXPECT_TRUE(received.get() == expected);
  }
}

TEST_F(TcpConnTest, TryWriteAfterAbortTakesNothing) {
  client_->abort();
  const std::uint8_t byte = 1;
  EXPECT_EQ(client_->tryWrite(std::span(&byte, 1)), 0u);
  EXPECT_FALSE(client_->write(std::span(&byte, 1)));
}

}  // namespace
}  // namespace corvane::transport
