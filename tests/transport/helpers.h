// Shared pieces of the transport tests: a relay with a dialled client, local
// TCP services, and stream helpers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/handle.h"
#include "testrelay/relay.h"
#include "transport/client.h"

namespace corvane::transport::testing {

using namespace std::chrono_literals;

// Every blocking call in these tests is bounded by this, so a fault fails
// the test instead of hanging it.
inline constexpr auto kTestLimit = 60s;

inline base::Context testContext() { return base::Context::background().withTimeout(kTestLimit); }

inline protocol::Message message(std::string type) { return protocol::Message{{"type", std::move(type)}}; }

// Reads until the stream ends; the bytes and the error that ended it.
inline std::pair<std::string, base::Error> readAll(const base::Context& ctx, quic::Stream& s) {
  std::string got;
  std::vector<std::uint8_t> buf(16 << 10);
  for (;;) {
    auto n = s.read(ctx, buf);
    if (!n) return {got, n.error()};
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A file in the test's temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    static std::atomic<int> seq{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("corvane-transport-" + std::to_string(::getpid()) + "-" + std::to_string(seq++)))
                .string();
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TCP listener on 127.0.0.1 that serves each connection on a thread of its
// own with `serve(fd)`; joins them all when destroyed.
class TcpService {
 public:
  using Serve = std::function<void(int fd)>;

  // Port 0 picks a free port; a fixed port may be taken (ok() is false).
  explicit TcpService(Serve serve, std::uint16_t port = 0) : serve_(std::move(serve)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 1024) != 0) {
      fd_.reset();
      return;
    }
    socklen_t len = sizeof a;
    (void)::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpService() {
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      conns = std::move(conns_);
    }
    for (auto& t : conns) t.join();
  }
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] {
        serve_(c);
        std::lock_guard l(mu_);
        std::erase(open_, c);
        ::close(c);
      });
    }
  }

  Serve serve_;
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> open_;  // connections being served, shut down at the end
  std::vector<std::thread> conns_;
};

// Reads from fd until end of input; what was read.
inline std::string readToEnd(int fd) {
  std::string got;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Echoes every byte back and ends its output when the input ends.
inline void echo(int fd) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!writeAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

// A loopback port that nothing listens on (bound, read back, released).
inline std::uint16_t unusedPort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listener whose accept queue is full and never drained: connections to
// its port are never established (their SYNs are dropped).
class FullListener {
 public:
  FullListener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 0) != 0) {
      fd_.reset();
      return;
    }
    socklen_t len = sizeof a;
    (void)::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      base::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      (void)::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(std::move(c));
    }
  }
  [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::vector<base::UniqueFd> fillers_;
};

// A relay, a client dialled to it (pinned) and the relay's session of it,
// whose control stream is known (the client said hello).
class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = testrelay::Relay::start();
    ASSERT_TRUE(r) << r.error().text();
    relay_ = std::move(*r);
  }

  // The client goes first: its stream tasks may still call into the test's
  // fixture while they end.
  void TearDown() override { client_.reset(); }

  [[nodiscard]] DialOptions pinned() const {
    return DialOptions{.server = relay_->address(), .certFingerprint = relay_->fingerprint()};
  }

  void connect(ClientOptions options = {}) {
    const base::Context ctx = testContext();
    auto session = std::async(std::launch::async, [&] { return relay_->acceptAgent(ctx); });
    auto c = Client::Dial(ctx, pinned(), std::move(options));
    ASSERT_TRUE(c) << c.error().text();
    client_ = std::move(*c);
    auto s = session.get();
    ASSERT_TRUE(s) << s.error().text();
    session_ = std::move(*s);
    ASSERT_TRUE(client_->Send(message("hello")));
    auto hello = session_->receive(ctx);
    ASSERT_TRUE(hello) << hello.error().text();
  }

  std::unique_ptr<testrelay::Relay> relay_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<testrelay::AgentSession> session_;
};

}  // namespace corvane::transport::testing
