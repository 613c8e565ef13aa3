// The test relay driven by a bare QUIC client that plays the agent.
#include "testrelay/relay.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "protocol/protocol.h"

namespace corvane::testrelay {
namespace {

using namespace std::chrono_literals;

// Every blocking call is bounded by this, so a fault fails the test instead
// of hanging it.
constexpr auto kTestLimit = 30s;

std::string readAll(const base::Context& ctx, quic::Stream& s, base::Error* end = nullptr) {
  std::string got;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = s.read(ctx, buf);
    if (!n) {
      if (end != nullptr) *end = n.error();
      return got;
    }
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

std::string typeOf(const protocol::Message& m) {
  const auto it = m.find("type");
  return it != m.end() && it->second.asString() != nullptr ? *it->second.asString() : "";
}

// The agent's side: a dialled connection pinned to the relay, its control
// stream and a decoder over it.
struct FakeAgent {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Stream> control;
  std::unique_ptr<protocol::Decoder> dec;

  base::Status send(const protocol::Message& m) { return protocol::Encode(*control, m); }
  base::Result<protocol::Message> receive() { return dec->Decode(); }
};

class RelayTest : public ::testing::Test {
 protected:
  void start(RelayOptions opts = {}) {
    auto r = Relay::start(std::move(opts));
    ASSERT_TRUE(r) << r.error().text();
    relay_ = std::move(*r);
  }

  base::Result<std::shared_ptr<quic::Connection>> dial(std::vector<std::string> alpn = {
                                                           std::string(protocol::kAlpn)}) {
    quic::DialConfig dc;
    dc.address = relay_->address();
    dc.alpn = std::move(alpn);
    dc.trust = quic::TrustMode::kPinSha256;
    dc.pin = relay_->certificate().sha256;
    return quic::Connection::dial(ctx_, dc);
  }

  // Dials, opens the control stream, says hello and accepts the session.
  void connect(RelayOptions opts = {}) {
    start(std::move(opts));
    auto c = dial();
    ASSERT_TRUE(c) << c.error().text();
    agent_.conn = *c;
    auto s = agent_.conn->openStream(ctx_);
    ASSERT_TRUE(s) << s.error().text();
    agent_.control = *s;
    agent_.control->setReadDeadline(quic::Clock::now() + kTestLimit);
    agent_.dec = std::make_unique<protocol::Decoder>(*agent_.control);
    ASSERT_TRUE(agent_.send({{"type", "hello"}, {"machine_id", "m-1"}}));
    auto session = relay_->acceptAgent(ctx_);
    ASSERT_TRUE(session) << session.error().text();
    session_ = std::move(*session);
  }

  base::Context ctx_ = base::Context::background().withTimeout(kTestLimit);
  std::unique_ptr<Relay> relay_;
  FakeAgent agent_;
  std::unique_ptr<AgentSession> session_;
};

TEST_F(RelayTest, ListensOnLoopbackWithPinnableCertificate) {
  start();
  EXPECT_EQ(relay_->address(), "127.0.0.1:" + std::to_string(relay_->port()));
  EXPECT_NE(relay_->port(), 0);
  const std::string fp = relay_->fingerprint();
  EXPECT_EQ(fp, base::hexEncode(base::sha256(relay_->certificate().der)));
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
  EXPECT_NE(relay_->certificatePem().find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(RelayTest, RefusesAnotherApplicationProtocol) {
  start({.alpn = {"not-corvane"}});
  auto c = dial();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::is(c.error(), quic::kHandshakeFailed)) << c.error().text();
}

TEST_F(RelayTest, ControlMessagesBothWays) {
  connect();
  auto hello = session_->receive(ctx_);
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(typeOf(*hello), "hello");
  EXPECT_EQ(*hello->at("machine_id").asString(), "m-1");

  ASSERT_TRUE(session_->send({{"type", "code"}, {"code", "123456"}}));
  auto got = agent_.receive();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(typeOf(*got), "code");
  EXPECT_EQ(*got->at("code").asString(), "123456");

  // A raw line reaches the agent byte for byte, malformed or not.
  ASSERT_TRUE(session_->sendRaw(ctx_, "{\"type\":\"x\"} {}\n"));
  auto bad = agent_.receive();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::is(bad.error(), protocol::kMultipleValues)) << bad.error().text();
}

TEST_F(RelayTest, Heartbeats) {
  struct Case {
    const char* name;
    bool answer;
  };
  const Case kCases[] = {{"answered", true}, {"queued", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    connect({.answerHeartbeats = c.answer});
    // The time stamp must come back exactly as written, not as a converted
    // number.
    ASSERT_TRUE(agent_.send({{"type", "latency_ping"},
                             {"ts", base::json::Value::number("1765697400123")},
                             {"cpu", base::json::Value::number("12.5")}}));
    ASSERT_TRUE(agent_.send({{"type", "after"}}));
    ASSERT_TRUE(session_->receiveType(ctx_, "hello"));
    auto next = session_->receive(ctx_);
    ASSERT_TRUE(next) << next.error().text();
    if (c.answer) {
      EXPECT_EQ(typeOf(*next), "after");
      auto pong = agent_.receive();
      ASSERT_TRUE(pong) << pong.error().text();
      EXPECT_EQ(*pong, (protocol::Message{{"type", "latency_pong"},
                                          {"ts", base::json::Value::number("1765697400123")}}));
      EXPECT_EQ(session_->heartbeatsAnswered(), 1u);
    } else {
      EXPECT_EQ(typeOf(*next), "latency_ping");
      EXPECT_EQ(session_->heartbeatsAnswered(), 0u);
    }
    session_.reset();
    agent_ = {};
  }
}

TEST_F(RelayTest, ReceiveTypeKeepsWhatItSkips) {
  connect();
  for (const char* t : {"one", "two", "wanted", "three"}) ASSERT_TRUE(agent_.send({{"type", t}}));
  auto m = session_->receiveType(ctx_, "wanted");
  ASSERT_TRUE(m) << m.error().text();
  std::vector<std::string> skipped;
  for (const auto& s : session_->takeSkipped()) skipped.push_back(typeOf(s));
  EXPECT_EQ(skipped, (std::vector<std::string>{"hello", "one", "two"}));
  EXPECT_TRUE(session_->takeSkipped().empty());
  auto rest = session_->receive(ctx_);
  ASSERT_TRUE(rest);
  EXPECT_EQ(typeOf(*rest), "three");
}

TEST_F(RelayTest, FullQueueHoldsTheAgentBackWithoutLosingMessages) {
  connect({.answerHeartbeats = true, .queueCapacity = 2});
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(agent_.send({{"type", "n"}, {"i", i}}));
    // Pings behind the full queue are answered once it drains.
    ASSERT_TRUE(agent_.send({{"type", "latency_ping"}, {"ts", i}}));
  }
  ASSERT_TRUE(session_->receiveType(ctx_, "hello"));
  for (int i = 0; i < kCount; ++i) {
    auto m = session_->receive(ctx_);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->at("i").asInt64(), i);
  }
  for (int i = 0; i < kCount; ++i) {
    auto pong = agent_.receive();
    ASSERT_TRUE(pong) << pong.error().text();
    EXPECT_EQ(pong->at("ts").asInt64(), i);
  }
}

TEST_F(RelayTest, ReceiveEndsWithTheControlStream) {
  struct Case {
    const char* name;
    std::string tail;  // written after one good line, then the stream ends
    const base::Sentinel* want;
  };
  const Case kCases[] = {
      {"clean end", "", &base::kEOF},
      {"bad line", "[1]\n", &protocol::kInvalidJSON},
      {"cut line", "{\"type\":", &base::kUnexpectedEOF},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    connect();
    if (!c.tail.empty()) {
      ASSERT_TRUE(agent_.control->write(base::asBytes(c.tail)));
    }
    ASSERT_TRUE(agent_.control->finish());
    auto hello = session_->receive(ctx_);
    ASSERT_TRUE(hello) << hello.error().text();
    auto end = session_->receive(ctx_);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::is(end.error(), *c.want)) << end.error().text();
    session_.reset();
    agent_ = {};
  }
}

TEST_F(RelayTest, ProxyStreamsStartWithThePrefix) {
  connect();
  struct Case {
    std::uint16_t port;
    std::string prefix;
  };
  const Case kCases[] = {
      {1023, std::string("\x01\x03\xff", 3)},
      {8080, std::string("\x01\x1f\x90", 3)},
      {65535, std::string("\x01\xff\xff", 3)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.port);
    auto s = session_->openProxyStream(ctx_, c.port);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE((*s)->write(ctx_, base::asBytes("GET /")));
    ASSERT_TRUE((*s)->finish());
    auto in = agent_.conn->acceptStream(ctx_);
    ASSERT_TRUE(in) << in.error().text();
    EXPECT_EQ(readAll(ctx_, **in), c.prefix + "GET /");
    // The agent's answer comes back on the same stream.
    ASSERT_TRUE((*in)->write(ctx_, base::asBytes("HTTP/1.1 502")));
    ASSERT_TRUE((*in)->finish());
    EXPECT_EQ(readAll(ctx_, **s), "HTTP/1.1 502");
  }
}

TEST_F(RelayTest, StreamsTowardTheAgent) {
  connect();
  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = protocol::kCVDSDirectionPush;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID.bytes[15] = 7;
  h.Length = 3;
  auto data = session_->openDataStream(ctx_, h);
  ASSERT_TRUE(data) << data.error().text();
  ASSERT_TRUE((*data)->write(ctx_, base::asBytes("abc")));
  ASSERT_TRUE((*data)->finish());
  auto in = agent_.conn->acceptStream(ctx_);
  ASSERT_TRUE(in) << in.error().text();
  const std::string got = readAll(ctx_, **in);
  ASSERT_EQ(got.size(), protocol::kCVDSHeaderSize + 3);
  auto parsed = protocol::ParseCVDSHeader(base::asBytes(got).first(protocol::kCVDSHeaderSize));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, h);
  EXPECT_EQ(got.substr(protocol::kCVDSHeaderSize), "abc");

  // An invalid header is refused before any stream is opened.
  h.Offset = 1;
  auto refused = session_->openDataStream(ctx_, h);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), protocol::kCVDSBadOffset));

  // A raw stream carries exactly what the test writes; the agent's reset
  // (code 257, as it refuses unknown streams) reaches the relay's reader.
  auto raw = session_->openStream(ctx_);
  ASSERT_TRUE(raw) << raw.error().text();
  ASSERT_TRUE((*raw)->write(ctx_, base::asBytes("XY")));
  auto rin = agent_.conn->acceptStream(ctx_);
  ASSERT_TRUE(rin) << rin.error().text();
  std::array<std::uint8_t, 2> two{};
  ASSERT_TRUE((*rin)->read(ctx_, two));
  (*rin)->stopReading(protocol::kCodeStreamRefused);
  (*rin)->reset(protocol::kCodeStreamRefused);
  base::Error end;
  readAll(ctx_, **raw, &end);
  EXPECT_TRUE(base::is(end, quic::kStreamReset)) << end.text();
  EXPECT_EQ((*raw)->peerResetCode(), protocol::kCodeStreamRefused);
}

TEST_F(RelayTest, AcceptsAgentStreamsButNotTheControlStream) {
  start();
  auto c = dial();
  ASSERT_TRUE(c) << c.error().text();
  agent_.conn = *c;
  auto control = agent_.conn->openStream(ctx_);
  auto data = agent_.conn->openStream(ctx_);
  ASSERT_TRUE(control && data);
  // The data stream's bytes arrive first; it must not be taken for the
  // control stream.
  ASSERT_TRUE((*data)->write(ctx_, base::asBytes("file bytes")));
  ASSERT_TRUE((*data)->finish());
  auto session = relay_->acceptAgent(ctx_);
  ASSERT_TRUE(session) << session.error().text();
  session_ = std::move(*session);
  auto in = session_->acceptStream(ctx_);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(readAll(ctx_, **in), "file bytes");

  ASSERT_TRUE(protocol::Encode(**control, protocol::Message{{"type", "hello"}}));
  auto hello = session_->receive(ctx_);
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(typeOf(*hello), "hello");

  auto later = agent_.conn->openStream(ctx_);
  ASSERT_TRUE(later);
  ASSERT_TRUE((*later)->write(ctx_, base::asBytes("more")));
  ASSERT_TRUE((*later)->finish());
  auto in2 = session_->acceptStream(ctx_);
  ASSERT_TRUE(in2) << in2.error().text();
  EXPECT_EQ(readAll(ctx_, **in2), "more");
}

TEST_F(RelayTest, CloseCodesBothWays) {
  struct Case {
    std::uint64_t code;
    const char* reason;
  };
  const Case kCases[] = {{protocol::kCodeShutdown, "shutdown"},
                         {protocol::kCodeControlFailed, "control stream failed"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    connect();
    // Stream data still in flight when a connection closes is dropped, so
    // the hello is taken first.
    auto hello = session_->receive(ctx_);
    ASSERT_TRUE(hello) << hello.error().text();
    EXPECT_FALSE(session_->closeInfo());
    agent_.conn->close(c.code, c.reason);
    auto info = session_->waitClosed(ctx_);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_TRUE(info->byPeer);
    EXPECT_TRUE(info->application);
    EXPECT_EQ(info->code, c.code);
    EXPECT_EQ(info->reason, c.reason);
    // Receiving ends instead of waiting.
    auto end = session_->receive(ctx_);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::is(end.error(), quic::kPeerClosed)) << end.error().text();
    session_.reset();
    agent_ = {};
  }

  connect();
  session_->close(4242, "relay says bye");
  ASSERT_TRUE(agent_.conn->waitClosed(ctx_));
  auto info = agent_.conn->closeInfo();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->byPeer);
  EXPECT_EQ(info->code, 4242u);
  EXPECT_EQ(info->reason, "relay says bye");
  EXPECT_FALSE(session_->send({{"type", "late"}}));
}

}  // namespace
}  // namespace corvane::testrelay
