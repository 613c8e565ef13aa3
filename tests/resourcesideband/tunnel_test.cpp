// The tunnel as a byte stream: what feed accepts, reading with deadlines and
// closing, writing in chunks of at most 16,384 bytes; and the link's
// dropping rules for "cr1_tls" messages.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "resourcesideband/tunnel.h"

namespace corvane::resourcesideband {
namespace {

using namespace std::chrono_literals;

class Sent {
 public:
  protocol::Sender sender() {
    return [this](const protocol::Message& m) {
      std::lock_guard lock(mu_);
      msgs_.push_back(m);
      return base::ok();
    };
  }
  std::vector<protocol::Message> msgs() {
    std::lock_guard lock(mu_);
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::vector<protocol::Message> msgs_;
};

std::string b64Of(std::size_t n, std::uint8_t fill = 7) {
  return base::base64Encode(base::Bytes(n, fill));
}

TEST(TunnelTest, FeedAcceptsOnlyCanonicalChunksOfOneTo16384Bytes) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"one byte", b64Of(1), true},
      {"16,384 bytes", b64Of(kMaxChunk), true},
      {"16,385 bytes", b64Of(kMaxChunk + 1), false},
      {"empty", "", false},
      {"no padding", "AAE", false},
      {"line break", "AA\nE=", false},
  };
  for (const Case& c : cases) {
    tunnel t("s", [](const protocol::Message&) { return base::ok(); });
    EXPECT_EQ(t.feed(c.text), c.accepted) << c.name;
  }
  EXPECT_EQ(b64Of(kMaxChunk).size(), kMaxChunkText);
}

TEST(TunnelTest, SixtyFifthWaitingChunkClosesTheTunnel) {
  tunnel t("s", [](const protocol::Message&) { return base::ok(); });
  for (std::size_t i = 0; i < kTunnelQueue; ++i) ASSERT_TRUE(t.feed(b64Of(1))) << i;
  EXPECT_FALSE(t.feed(b64Of(1)));
  EXPECT_TRUE(t.closed());
  EXPECT_FALSE(t.feed(b64Of(1)));
}

TEST(TunnelTest, ReadsChunksInPiecesThenDeadlineThenEndOfStream) {
  tunnel t("s", [](const protocol::Message&) { return base::ok(); });
  ASSERT_TRUE(t.feed(base::base64Encode("hello")));
  std::uint8_t buf[3];
  auto a = t.Read(buf);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *a), "hel");
  auto b = t.Read(buf);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *b), "lo");
  // A deadline already passed fires at once.
  t.SetReadDeadline(tunnel::Clock::now() - 1ms);
  auto late = t.Read(buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::is(late.error(), kTunnelDeadline));
  EXPECT_TRUE(base::isTimeout(late.error()));
  t.SetReadDeadline(std::nullopt);
  // Closing wakes a waiting reader with the end of the stream.
  std::thread closer([&] { [[maybe_unused]] auto st = t.Close(); });
  auto end = t.Read(buf);
  closer.join();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::is(end.error(), base::kEOF));
  EXPECT_EQ(t.LocalAddr().String(), "resource-local");
  EXPECT_EQ(t.RemoteAddr().network, "relay-sideband");
}

TEST(TunnelTest, WritesInChunksOfAtMost16384Bytes) {
  Sent sent;
  tunnel t("0123456789abcdef0123456789abcdef", sent.sender());
  const base::Bytes data(kMaxChunk * 2 + 100, 9);
  auto r = t.Write(data);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.n, data.size());
  const auto msgs = sent.msgs();
  ASSERT_EQ(msgs.size(), 3u);
  const std::size_t sizes[] = {kMaxChunk, kMaxChunk, 100};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(protocol::textMember(msgs[i], "type"), "cr1_tls");
    EXPECT_EQ(protocol::textMember(msgs[i], "sid"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(msgs[i].size(), 3u) << "only type, sid and data";
    auto d = base::base64Decode(protocol::textMember(msgs[i], "data"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), sizes[i]);
  }
  t.SetWriteDeadline(tunnel::Clock::now() - 1ms);
  auto late = t.Write(data);
  EXPECT_TRUE(base::is(late.err, kTunnelDeadline));
  EXPECT_EQ(late.n, 0u);
  t.SetWriteDeadline(std::nullopt);
  [[maybe_unused]] auto st = t.Close();
  auto closed = t.Write(data);
  EXPECT_TRUE(base::is(closed.err, kClosedPipe));
}

TEST(TunnelTest, SenderFailureClosesTheTunnelAndCountsWhatWentOut) {
  int calls = 0;
  tunnel t("s", [&](const protocol::Message&) -> base::Status {
    if (++calls == 2) return base::Error("connection lost");
    return base::ok();
  });
  auto r = t.Write(base::Bytes(kMaxChunk * 3, 1));
  EXPECT_EQ(r.n, kMaxChunk);
  EXPECT_EQ(r.err.text(), "connection lost");
  EXPECT_TRUE(t.closed());
}

}  // namespace
}  // namespace corvane::resourcesideband
