// The control stream, the sorting of relay-opened streams and Close, against
// the test relay.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/completion.h"
#include "helpers.h"

namespace corvane::transport {
namespace {

using namespace testing;

class ControlTest : public RelayFixture {};

TEST_F(ControlTest, MessagesBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const base::Context ctx = testContext();
  protocol::Message m = message("latency_pong");
  m["ts"] = base::json::Value::number("12.50");
  ASSERT_TRUE(session_->send(ctx, m));
  auto got = client_->Receive();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, m);

  ASSERT_TRUE(client_->Send(message("latency_ping")));
  auto ping = session_->receive(ctx);
  ASSERT_TRUE(ping) << ping.error().text();
  EXPECT_EQ(*ping, message("latency_ping"));
}

// Every service sends through the same client: lines must stay whole.
TEST_F(ControlTest, ConcurrentSendsKeepLinesWhole) {
  ASSERT_NO_FATAL_FAILURE(connect());
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  const std::string filler(5000, 'x');  // several packets per line
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          protocol::Message m = message("t" + std::to_string(t));
          m["i"] = i;
          m["filler"] = filler;
          EXPECT_TRUE(client_->Send(m));
        }
      });
    }
  }
  std::vector<int> next(kThreads, 0);
  const base::Context ctx = testContext();
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = session_->receive(ctx);
    ASSERT_TRUE(m) << m.error().text();
    const int t = std::stoi(m->at("type").asString()->substr(1));
    ASSERT_EQ(m->at("i").asInt64(), next[static_cast<std::size_t>(t)]++);
    ASSERT_EQ(*m->at("filler").asString(), filler);
  }
}

TEST_F(ControlTest, SilentRelayEndsReceive) {
  ASSERT_NO_FATAL_FAILURE(connect({.receiveTimeout = 200ms}));
  auto got = client_->Receive();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::isTimeout(got.error())) << got.error().text();
}

TEST_F(ControlTest, ResetControlStreamFailsReceive) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto control = session_->controlStream(testContext());
  ASSERT_TRUE(control) << control.error().text();
  (*control)->reset(9);
  auto got = client_->Receive();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), quic::kStreamReset)) << got.error().text();
}

TEST_F(ControlTest, RelayClosingEndsReceive) {
  ASSERT_NO_FATAL_FAILURE(connect());
  session_->close(0, "bye");
  auto got = client_->Receive();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), quic::kPeerClosed)) << got.error().text();
}

TEST_F(ControlTest, CloseOnceFromSeveralThreads) {
  ASSERT_NO_FATAL_FAILURE(connect());
  {
    std::vector<std::jthread> closers;
    for (int i = 0; i < 4; ++i) closers.emplace_back([&] { client_->Close(); });
  }
  auto info = session_->waitClosed(testContext());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->byPeer);
  EXPECT_EQ(info->code, protocol::kCodeShutdown);
  EXPECT_EQ(info->reason, "shutdown");
  EXPECT_FALSE(client_->Send(message("late")));
  EXPECT_FALSE(client_->Receive());
  EXPECT_FALSE(client_->OpenStream(testContext()));
}

TEST_F(ControlTest, OpenStreamReachesTheRelay) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const base::Context ctx = testContext();
  auto s = client_->OpenStream(ctx);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->write(base::asBytes("file bytes")));
  ASSERT_TRUE((*s)->finish());
  auto got = session_->acceptStream(ctx);
  ASSERT_TRUE(got) << got.error().text();
  auto [bytes, end] = readAll(ctx, **got);
  EXPECT_EQ(bytes, "file bytes");
  EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
}

// The relay lets the agent open no stream: Dial gives up when its context
// ends and closes the connection with 256.
TEST(DialTest, ControlStreamFailureClosesWith256) {
  testrelay::RelayOptions ro;
  ro.transport.maxIncomingStreams = 0;
  auto relay = testrelay::Relay::start(ro);
  ASSERT_TRUE(relay) << relay.error().text();
  const base::Context limit = testContext();
  const base::Context dialCtx = limit.withCancel();
  auto client = std::async(std::launch::async, [&] {
    return Client::Dial(dialCtx, {.server = (*relay)->address(), .certFingerprint = (*relay)->fingerprint()});
  });
  auto session = (*relay)->acceptAgent(limit);  // the handshake is done
  ASSERT_TRUE(session) << session.error().text();
  dialCtx.cancel();
  auto c = client.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::is(c.error(), base::kCanceled)) << c.error().text();
  auto info = (*session)->waitClosed(limit);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->byPeer);
  EXPECT_EQ(info->code, protocol::kCodeControlFailed);
  EXPECT_EQ(info->reason, "control stream failed");
}

// The connector records the ports the proxy asked for and refuses them all,
// so a proxy stream shows itself by the refusal answer.
class DemuxTest : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    ClientOptions o{.prefixTimeout = 300ms};
    o.connectTcp = [this](const base::Context&, std::uint16_t port, std::chrono::milliseconds)
        -> base::Result<std::unique_ptr<TcpConn>> {
      std::lock_guard lock(mu_);
      ports_.push_back(port);
      return base::Error("refused for the test");
    };
    ASSERT_NO_FATAL_FAILURE(connect(std::move(o)));
  }

  std::vector<std::uint16_t> ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }

  std::mutex mu_;
  std::vector<std::uint16_t> ports_;
};

TEST_F(DemuxTest, SortsStreamsByTheirFirstBytes) {
  enum class Want { kProxy, kData, kRefused };
  struct Case {
    const char* name;
    std::string bytes;
    bool finish;
    bool handler;
    Want want;
    std::uint16_t port = 0;
  };
  const Case kCases[] = {
      {"proxy prefix", std::string("\x01\x1f\x90", 3), true, true, Want::kProxy, 8080},
      {"first byte 1 whatever follows", "\x01" "CVDS", true, true, Want::kProxy, 0x4356},
      {"proxy prefix with payload", std::string("\x01\x50\x00", 3) + "GET /", false, true,
       Want::kProxy, 0x5000},
      {"data stream", "CVDS and the rest of the header", true, true, Want::kData},
      {"four unknown bytes", "ABCD", true, true, Want::kRefused},
      {"almost the magic", "CVDX", true, true, Want::kRefused},
      {"two bytes then silence", "CV", false, true, Want::kRefused},
      {"a proxy byte then silence", "\x01", false, true, Want::kRefused},
      {"three bytes then end", "CVD", true, true, Want::kRefused},
      {"data stream without a handler", "CVDS....", true, false, Want::kRefused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Context ctx = testContext();
    std::array<std::uint8_t, 4> seen{};
    if (c.handler) {
      client_->SetDataHandler([&seen](StreamPtr s, std::array<std::uint8_t, 4> prefix) {
        seen = prefix;
        auto [rest, end] = readAll(base::Context::background().withTimeout(kTestLimit), *s);
        (void)s->write(base::asBytes("handled:" + rest));
        (void)s->finish();
      });
    } else {
      client_->SetDataHandler(nullptr);
    }
    ports_.clear();
    auto s = session_->openStream(ctx);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE((*s)->write(base::asBytes(c.bytes)));
    // The agent may have answered or refused the stream already.
    if (c.finish) (void)(*s)->finish();
    auto [got, end] = readAll(ctx, **s);
    switch (c.want) {
      case Want::kProxy:
        EXPECT_EQ(got, detail::refusalAnswer(c.port));
        EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
        EXPECT_EQ(ports(), std::vector<std::uint16_t>{c.port});
        break;
      case Want::kData:
        EXPECT_EQ(got, "handled:" + c.bytes.substr(4));
        EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
        EXPECT_EQ(std::string(seen.begin(), seen.end()), "CVDS");
        break;
      case Want::kRefused: {
        EXPECT_EQ(got, "");
        ASSERT_TRUE(base::is(end, quic::kStreamReset)) << end.text();
        EXPECT_EQ((*s)->peerResetCode(), protocol::kCodeStreamRefused);
        EXPECT_TRUE(ports().empty());
        break;
      }
    }
  }
}

// Close waits for every stream task: a data handler still reading when Close
// is called has returned by the time Close does.
TEST_F(ControlTest, CloseWaitsForStreamTasks) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  base::Completion started;
  client_->SetDataHandler([&](StreamPtr s, std::array<std::uint8_t, 4>) {
    entered = true;
    started.raise();
    (void)readAll(base::Context::background().withTimeout(kTestLimit), *s);
    returned = true;
  });
  const base::Context ctx = testContext();
  auto s = session_->openStream(ctx);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->write(base::asBytes("CVDS")));
  ASSERT_TRUE(started.wait(ctx));
  client_->Close();
  EXPECT_TRUE(entered);
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace corvane::transport
