// Relay-opened proxy streams to local TCP services.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/completion.h"
#include "helpers.h"

namespace corvane::transport {
namespace {

using namespace testing;

TEST(RefusalAnswerTest, IsTheExactHttpAnswer) {
  EXPECT_EQ(detail::refusalAnswer(8080),
            "HTTP/1.1 502 Error\r\nContent-Length: 40\r\n\r\nconnection to loopback port 8080 refused");
  EXPECT_EQ(detail::refusalAnswer(1024),
            "HTTP/1.1 502 Error\r\nContent-Length: 40\r\n\r\nconnection to loopback port 1024 refused");
  EXPECT_EQ(detail::refusalAnswer(65535),
            "HTTP/1.1 502 Error\r\nContent-Length: 41\r\n\r\nconnection to loopback port 65535 refused");
}

// Counts the TCP connections the proxy has released.
class TrackedConn final : public TcpConn {
 public:
  using OnRelease = std::function<void()>;
  TrackedConn(std::unique_ptr<TcpConn> inner, OnRelease onRelease)
      : inner_(std::move(inner)), onRelease_(std::move(onRelease)) {}
  ~TrackedConn() override {
    inner_.reset();
    onRelease_();
  }
  TrackedConn(const TrackedConn&) = delete;
  TrackedConn& operator=(const TrackedConn&) = delete;
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  base::Status write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  std::size_t tryWrite(base::BytePieces pieces) override { return inner_->tryWrite(pieces); }
  void closeWrite() override { inner_->closeWrite(); }
  void abort() override { inner_->abort(); }

 private:
  std::unique_ptr<TcpConn> inner_;
  OnRelease onRelease_;
};

// Connects for real, records every port asked for and counts the
// connections released.
class ProxyTest : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    ClientOptions o;
    o.connectTcp = [this](const base::Context& ctx, std::uint16_t port,
                          std::chrono::milliseconds timeout) -> base::Result<std::unique_ptr<TcpConn>> {
      {
        std::lock_guard lock(mu_);
        ports_.push_back(port);
      }
      CORVANE_ASSIGN_OR_RETURN(auto conn, connectLoopback(ctx, port, timeout));
      return std::unique_ptr<TcpConn>(std::make_unique<TrackedConn>(std::move(conn), [this] {
        std::lock_guard lock(mu_);
        ++released_;
        cv_.notify_all();
      }));
    };
    ASSERT_NO_FATAL_FAILURE(connect(std::move(o)));
  }

  std::vector<std::uint16_t> ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }

  int released() {
    std::lock_guard lock(mu_);
    return released_;
  }

  // Waits until n connections were released; the limit only guards against
  // a hang.
  bool waitReleased(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kTestLimit, [&] { return released_ >= n; });
  }

  StreamPtr open(std::uint16_t port) {
    auto s = session_->openProxyStream(testContext(), port);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint16_t> ports_;
  int released_ = 0;
};

TEST_F(ProxyTest, PrivilegedPortGetsAnEndedStreamAndNoConnect) {
  StreamPtr s = open(1023);
  ASSERT_TRUE(s);
  auto [got, end] = readAll(testContext(), *s);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
  EXPECT_TRUE(ports().empty());
}

// The edges of the range are connected to: through a real service when the
// port is free here, otherwise the attempt alone shows it.
TEST_F(ProxyTest, RangeEdgesAreConnected) {
  for (const std::uint16_t port : {std::uint16_t{1024}, std::uint16_t{65535}}) {
    SCOPED_TRACE(port);
    const TcpService service(echo, port);
    StreamPtr s = open(port);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(base::asBytes("ping")));
    ASSERT_TRUE(s->finish());
    auto [got, end] = readAll(testContext(), *s);
    EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
    ASSERT_FALSE(ports().empty());
    EXPECT_EQ(ports().back(), port);
    if (service.ok()) {
      EXPECT_EQ(got, "ping");
    }
  }
}

TEST_F(ProxyTest, NothingListeningGetsTheRefusalAnswer) {
  const std::uint16_t port = unusedPort();
  StreamPtr s = open(port);
  ASSERT_TRUE(s);
  auto [got, end] = readAll(testContext(), *s);
  const std::string body = "connection to loopback port " + std::to_string(port) + " refused";
  EXPECT_EQ(got, "HTTP/1.1 502 Error\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body);
  EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
  EXPECT_EQ(ports(), std::vector<std::uint16_t>{port});
}

TEST(ConnectLoopbackTest, GivesUpWhenNotEstablished) {
  const FullListener full;
  ASSERT_TRUE(full.ok());
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds ctxTimeout;
    const base::Sentinel* want;
  };
  const Case kCases[] = {
      {"own limit", 100ms, kTestLimit, &base::kDeadlineExceeded},
      {"context deadline first", std::chrono::milliseconds(kTestLimit), 100ms, &base::kDeadlineExceeded},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = connectLoopback(base::Context::background().withTimeout(c.ctxTimeout), full.port(),
                                c.timeout);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::is(conn.error(), *c.want)) << conn.error().text();
  }
  // Cancelling the context wakes a connect in progress.
  const base::Context ctx = base::Context::background().withCancel();
  auto pending = std::async(std::launch::async, [&] {
    return connectLoopback(ctx, full.port(), std::chrono::milliseconds(kTestLimit));
  });
  ctx.cancel();
  auto conn = pending.get();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::is(conn.error(), base::kCanceled)) << conn.error().text();
}

class SlowConnectTest : public RelayFixture {};

// A port whose connection is never established gets the same answer as a
// refused one, once the connect limit has passed.
TEST_F(SlowConnectTest, ConnectTimeOutGetsTheRefusalAnswer) {
  ASSERT_NO_FATAL_FAILURE(connect({.connectTimeout = 100ms}));
  const FullListener full;
  ASSERT_TRUE(full.ok());
  auto s = session_->openProxyStream(testContext(), full.port());
  ASSERT_TRUE(s) << s.error().text();
  auto [got, end] = readAll(testContext(), **s);
  EXPECT_EQ(got, detail::refusalAnswer(full.port()));
  EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
}

// The relay's end of input reaches the service as a half-close; the reply
// still comes back.
TEST_F(ProxyTest, RelayEndsFirstAndTheReplyStillArrives) {
  const TcpService service([](int fd) {
    const std::string request = readToEnd(fd);
    (void)writeAll(fd, "reply:" + request);
  });
  ASSERT_TRUE(service.ok());
  StreamPtr s = open(service.port());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(base::asBytes("hello")));
  ASSERT_TRUE(s->finish());
  auto [got, end] = readAll(testContext(), *s);
  EXPECT_EQ(got, "reply:hello");
  EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
}

// The service closing first ends the relay's direction; the relay can still
// finish its own, and the proxy then ends.
TEST_F(ProxyTest, ServiceClosesFirst) {
  const TcpService service([](int fd) { (void)writeAll(fd, "bye"); });
  ASSERT_TRUE(service.ok());
  StreamPtr s = open(service.port());
  ASSERT_TRUE(s);
  auto [got, end] = readAll(testContext(), *s);
  EXPECT_EQ(got, "bye");
  EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
  EXPECT_EQ(released(), 0);  // the relay's direction is still open
  (void)s->write(base::asBytes("late"));
  ASSERT_TRUE(s->finish());
  EXPECT_TRUE(waitReleased(1));  // the proxy ends by itself
}

// Close while proxy streams are busy: it returns, and the proxy has closed
// every TCP connection by then.
TEST_F(ProxyTest, CloseWhileStreamsRun) {
  constexpr int kStreams = 5;
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  const TcpService service([&](int fd) {
    echo(fd);
    std::lock_guard lock(mu);
    ++ended;
    cv.notify_all();
  });
  ASSERT_TRUE(service.ok());
  std::vector<StreamPtr> streams;
  for (int i = 0; i < kStreams; ++i) {
    StreamPtr s = open(service.port());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(base::asBytes("x")));
    std::uint8_t b = 0;
    auto n = s->read(testContext(), std::span(&b, 1));
    ASSERT_TRUE(n) << n.error().text();  // the proxy is copying
    streams.push_back(s);
  }
  client_->Close();
  // Close has waited for every proxy, and each has released its connection.
  EXPECT_EQ(released(), kStreams);
  std::unique_lock lock(mu);
  // The services see the end of their connections (the limit guards
  // against a hang).
  EXPECT_TRUE(cv.wait_for(lock, kTestLimit, [&] { return ended == kStreams; }));
}

TEST_F(ProxyTest, ManyStreamsAtOnce) {
  constexpr int kStreams = 500;
  const TcpService service(echo);
  ASSERT_TRUE(service.ok());
  std::vector<StreamPtr> streams;
  std::vector<std::string> sent;
  for (int i = 0; i < kStreams; ++i) {
    StreamPtr s = open(service.port());
    ASSERT_TRUE(s);
    std::string payload = "stream " + std::to_string(i) + " " + std::string(1000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(s->write(base::asBytes(payload)));
    ASSERT_TRUE(s->finish());
    streams.push_back(s);
    sent.push_back(std::move(payload));
  }
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    auto [got, end] = readAll(testContext(), *streams[static_cast<std::size_t>(i)]);
    EXPECT_EQ(got, sent[static_cast<std::size_t>(i)]);
    EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
  }
  EXPECT_EQ(service.accepted(), kStreams);
}

}  // namespace
}  // namespace corvane::transport
