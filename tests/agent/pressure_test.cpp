// The relay link under pressure: proxy streams whose local service never
// reads while the relay keeps sending must not hold up the control stream
// or other transfers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/handle.h"
#include "support/files.h"
#include "testrelay/relay.h"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Message;

base::Context ctx(std::chrono::milliseconds d = 60s) {
  return base::Context::background().withTimeout(d);
}

// A TCP service on 127.0.0.1 that accepts connections and never reads them,
// with a small receive buffer so that they fill at once.
class StuckService {
 public:
  StuckService() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int small = 4096;
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 128) != 0) {
      fd_.reset();
      return;
    }
    socklen_t len = sizeof a;
    (void)::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<base::UniqueFd> held;
      while (!stop.stop_requested()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        for (int c; (c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          held.emplace_back(c);
        }
      }
    });
  }

  [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::jthread thread_;  // last: stops before the socket closes
};

class PressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-pressure-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_);
    auto relay = testrelay::Relay::start({.answerHeartbeats = true});
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    config::Config cfg = config::Defaults();
    cfg.Server = relay_->address();
    cfg.CertFingerprint = relay_->fingerprint();
    cfg.MachineID = "0123456789abcdef";
    cfg.IPCPath = (dir_ / "ipc.sock").string();
    cfg.FileRoots = {root_.string()};
    Options opts;
    opts.heartbeatFirst = 10ms;
    opts.heartbeatInterval = 100ms;
    // A control stream starved for this long ends the connection.
    opts.transport.receiveTimeout = 3s;
    opts.delay = [](std::int64_t) { return std::chrono::nanoseconds(1ms); };
    runner_ = std::make_unique<Runner>(cfg, (dir_ / "agent.json").string(), opts);
    thread_ = std::jthread([this] { status_ = runner_->Run(runCtx_); });
    auto s = relay_->acceptAgent(ctx());
    ASSERT_TRUE(s) << s.error().text();
    session_ = std::move(*s);
    ASSERT_TRUE(session_->receiveType(ctx(), "hello"));
  }

  void TearDown() override {
    runCtx_.cancel();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(status_);
    fs::remove_all(dir_);
  }

  fs::path dir_, root_;
  std::unique_ptr<testrelay::Relay> relay_;
  std::unique_ptr<Runner> runner_;
  base::Context runCtx_ = base::Context::background().withCancel();
  std::jthread thread_;
  base::Status status_;
  std::unique_ptr<testrelay::AgentSession> session_;
};

TEST_F(PressureTest, StuckProxyStreamsLeaveHeartbeatsAndAPushFlowing) {
  StuckService service;
  ASSERT_TRUE(service.ok());
  constexpr int kStuck = 24;
  // The relay keeps sending on every proxy stream; a write blocked for
  // half a second shows that stream is full, and the writer goes on trying.
  const base::Context pressure = ctx().withCancel();
  std::atomic<int> blocked{0};
  std::vector<std::jthread> writers;
  for (int i = 0; i < kStuck; ++i) {
    auto s = session_->openProxyStream(ctx(), service.port());
    ASSERT_TRUE(s) << s.error().text();
    writers.emplace_back([&blocked, &pressure, s = *s] {
      const std::vector<std::uint8_t> chunk(64 << 10, 'p');
      bool counted = false;
      while (!pressure.done()) {
        s->setWriteDeadline(quic::Clock::now() + 500ms);
        if (auto st = s->write(pressure, chunk); st) continue;
        if (!counted) ++blocked;
        counted = true;
      }
    });
  }
  const base::Context setup = ctx();
  while (blocked.load() < kStuck && !setup.done()) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked.load(), kStuck);
  const std::uint64_t beats = session_->heartbeatsAnswered();

  // A push goes through.
  const std::string id = "11111111-2222-4333-8444-555555555555";
  std::string content(4 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(session_->send(Message{{"type", "file_offer"},
                                     {"request_id", id},
                                     {"direction", "push"},
                                     {"path", (root_ / "pushed.bin").string()},
                                     {"size", static_cast<std::int64_t>(content.size())},
                                     {"sha256", base::hexEncode(base::sha256(content))}}));
  ASSERT_TRUE(session_->receiveType(ctx(), "file_accept"));
  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = protocol::kCVDSDirectionPush;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = *base::Uuid::parseCanonical(id);
  h.Length = content.size();
  auto data = session_->openDataStream(ctx(), h);
  ASSERT_TRUE(data) << data.error().text();
  ASSERT_TRUE((*data)->write(ctx(), base::asBytes(content)));
  ASSERT_TRUE((*data)->finish());
  auto complete = session_->receiveType(ctx(), "file_complete");
  ASSERT_TRUE(complete) << complete.error().text();
  EXPECT_EQ(testsupport::readFile(root_ / "pushed.bin"), content);

  // Heartbeats keep going both ways for longer than the agent waits for a
  // word from the relay, on the same connection.
  const base::Context later = ctx();
  while (session_->heartbeatsAnswered() < beats + 40 && !later.done()) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(session_->heartbeatsAnswered(), beats + 40);
  EXPECT_FALSE(session_->closeInfo().has_value());
  pressure.cancel();
}

}  // namespace
}  // namespace corvane::agent
