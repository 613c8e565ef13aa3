// Both ends in-process over real UDP sockets on 127.0.0.1.
#include "quic/quic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "quic/internal.h"
#include "quic/udp.h"
#ifdef _WIN32
#include "support/windows.h"
#endif

namespace corvane::quic {
namespace {

// A UDP port on loopback that is bound and never answers; 0 when none
// could be had.
class SilentPort {
 public:
  SilentPort() {
    auto sock = detail::UdpSocket::open(AF_INET);
    if (!sock) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!sock->bind(reinterpret_cast<sockaddr*>(&sa), sizeof sa)) return;
    sockaddr_storage local{};
    detail::SocketLength len = 0;
    if (!sock->localAddress(local, len)) return;
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    sock_ = std::move(*sock);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  detail::UdpSocket sock_;
  std::uint16_t port_ = 0;
};

using namespace std::chrono_literals;

constexpr const char* kAlpn = "corvane-agent";

// Every blocking call in these tests is bounded by this, so a fault fails
// the test instead of hanging it.
constexpr auto kTestLimit = 60s;

using ConnPtr = std::shared_ptr<Connection>;
using StreamPtr = std::shared_ptr<Stream>;

// Reads until EOF or an error; returns the bytes and the final error.
std::pair<std::string, base::Error> readAll(const base::Context& ctx, Stream& s) {
  std::string got;
  std::vector<std::uint8_t> buf(64 << 10);
  for (;;) {
    auto n = s.read(ctx, buf);
    if (!n) return {got, n.error()};
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = generateSelfSigned({"localhost", "127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().text();
    cert_ = *cert;
  }

  void listen(TransportConfig tc = {}, std::vector<std::string> alpn = {kAlpn}) {
    ListenConfig lc;
    lc.alpn = std::move(alpn);
    lc.certificate = cert_;
    lc.transport = tc;
    auto l = Listener::listen(lc);
    ASSERT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
  }

  DialConfig dialConfig() const {
    DialConfig dc;
    dc.address = listener_->address();
    dc.serverName = "localhost";
    dc.alpn = {kAlpn};
    dc.trust = TrustMode::kPinSha256;
    dc.pin = cert_.sha256;
    return dc;
  }

  // A dialled connection and the listener's side of it.
  void connectPair(const DialConfig& dc) {
    auto accepted = std::async(std::launch::async, [&] { return listener_->accept(ctx_); });
    auto c = Connection::dial(ctx_, dc);
    ASSERT_TRUE(c) << c.error().text();
    auto s = accepted.get();
    ASSERT_TRUE(s) << s.error().text();
    client_ = *c;
    server_ = *s;
  }
  void connectPair() { connectPair(dialConfig()); }

  base::Context ctx_ = base::Context::background().withTimeout(kTestLimit);
  Certificate cert_;
  std::unique_ptr<Listener> listener_;
  ConnPtr client_;
  ConnPtr server_;
};

// --- handshake and trust ----------------------------------------------------

TEST_F(QuicTest, TrustPolicies) {
  listen();
  auto other = generateSelfSigned({"localhost"});
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    TrustMode trust;
    bool rightPin;
    std::string caPem;
    std::string serverName;
    bool ok;
    const base::Sentinel* want;
  };
  const Case kCases[] = {
      {"pin matches", TrustMode::kPinSha256, true, "", "localhost", true, nullptr},
      {"pin ignores the name", TrustMode::kPinSha256, true, "", "elsewhere.test", true, nullptr},
      {"wrong pin", TrustMode::kPinSha256, false, "", "localhost", false, &kCertificateRejected},
      {"insecure", TrustMode::kInsecure, false, "", "localhost", true, nullptr},
      {"CA and name", TrustMode::kVerify, true, cert_.certPem, "localhost", true, nullptr},
      {"CA and IP name", TrustMode::kVerify, true, cert_.certPem, "127.0.0.1", true, nullptr},
      {"CA, wrong name", TrustMode::kVerify, true, cert_.certPem, "wrong.test", false,
       &kCertificateRejected},
      {"other CA", TrustMode::kVerify, true, other->certPem, "localhost", false,
       &kCertificateRejected},
      {"system roots only", TrustMode::kVerify, true, "", "localhost", false,
       &kCertificateRejected},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DialConfig dc = dialConfig();
    dc.trust = c.trust;
    dc.caPem = c.caPem;
    dc.serverName = c.serverName;
    if (!c.rightPin) dc.pin = other->sha256;
    std::future<base::Result<ConnPtr>> accepted;
    if (c.ok) accepted = std::async(std::launch::async, [&] { return listener_->accept(ctx_); });
    auto conn = Connection::dial(ctx_, dc);
    if (c.ok) {
      ASSERT_TRUE(conn) << conn.error().text();
      EXPECT_EQ((*conn)->peerCertificate(), cert_.der);
      auto s = accepted.get();
      ASSERT_TRUE(s) << s.error().text();
      (*conn)->close(0, "done");
    } else {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(base::is(conn.error(), *c.want)) << conn.error().text();
    }
  }
}

TEST_F(QuicTest, WrongPinText) {
  listen();
  DialConfig dc = dialConfig();
  dc.pin[0] ^= 1;
  auto conn = Connection::dial(ctx_, dc);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "server certificate fingerprint mismatch");
}

TEST_F(QuicTest, CaPemWithoutCertificates) {
  listen();
  DialConfig dc = dialConfig();
  dc.trust = TrustMode::kVerify;
  dc.caPem = "no certificates here\n";
  auto conn = Connection::dial(ctx_, dc);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "CA file contains no certificates");
}

TEST_F(QuicTest, AlpnMismatchRefused) {
  listen({}, {"something-else"});
  auto conn = Connection::dial(ctx_, dialConfig());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::is(conn.error(), kHandshakeFailed)) << conn.error().text();
}

TEST_F(QuicTest, HandshakeTimeoutWhenNobodyAnswers) {
  // A bound UDP socket that never answers.
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  DialConfig dc;
  dc.address = "127.0.0.1:" + std::to_string(silent.port());
  dc.alpn = {kAlpn};
  dc.trust = TrustMode::kInsecure;
  dc.transport.handshakeTimeout = 300ms;
  auto conn = Connection::dial(ctx_, dc);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::is(conn.error(), kHandshakeTimeout)) << conn.error().text();
  EXPECT_TRUE(base::isTimeout(conn.error()));
}

TEST_F(QuicTest, DialCancelledByContext) {
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  DialConfig dc;
  dc.address = "127.0.0.1:" + std::to_string(silent.port());
  dc.alpn = {kAlpn};
  dc.trust = TrustMode::kInsecure;
  base::Context ctx = ctx_.withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto conn = Connection::dial(ctx, dc);
  canceller.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::is(conn.error(), base::kCanceled)) << conn.error().text();
}

TEST_F(QuicTest, BadDialConfigurations) {
  listen();
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::string> alpn;
  };
  const std::string port = std::to_string(listener_->port());
  const Case kCases[] = {
      {"no port", "127.0.0.1", {kAlpn}},
      {"empty", "", {kAlpn}},
      {"open bracket", "[::1", {kAlpn}},
      {"empty port", "127.0.0.1:", {kAlpn}},
      {"two colons", "a:b:c", {kAlpn}},
      {"no ALPN", "127.0.0.1:" + port, {}},
      {"empty ALPN name", "127.0.0.1:" + port, {""}},
      {"ALPN name too long", "127.0.0.1:" + port, {std::string(256, 'a')}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DialConfig dc = dialConfig();
    dc.address = c.address;
    dc.alpn = c.alpn;
    EXPECT_FALSE(Connection::dial(ctx_, dc));
  }
}

TEST_F(QuicTest, BadListenConfigurations) {
  struct Case {
    const char* name;
    std::string address;
    std::string certPem;
    std::vector<std::string> alpn;
  };
  const Case kCases[] = {
      {"certificate not PEM", "127.0.0.1:0", "garbage", {kAlpn}},
      {"no ALPN", "127.0.0.1:0", cert_.certPem, {}},
      {"bad address", "127.0.0.1", cert_.certPem, {kAlpn}},
      {"address not local", "192.0.2.1:0", cert_.certPem, {kAlpn}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Wine binds an address the machine does not have instead of refusing.
    if (testsupport::underWine() && std::string_view(c.name) == "address not local") continue;
#endif
    ListenConfig lc;
    lc.address = c.address;
    lc.alpn = c.alpn;
    lc.certificate = cert_;
    lc.certificate.certPem = c.certPem;
    EXPECT_FALSE(Listener::listen(lc));
  }
}

// --- streams ------------------------------------------------------------------

// One side echoes what it reads and finishes after the other's FIN; both
// directions end with FIN. Either side may open the stream (the relay opens
// proxy streams toward the agent).
TEST_F(QuicTest, EchoBothDirectionsWithFin) {
  listen();
  connectPair();
  struct Case {
    const char* name;
    bool clientOpens;
  };
  for (const Case& c : {Case{"client opens", true}, Case{"server opens", false}}) {
    SCOPED_TRACE(c.name);
    Connection& opener = c.clientOpens ? *client_ : *server_;
    Connection& acceptor = c.clientOpens ? *server_ : *client_;
    // A future, not a thread: an early return still waits for it.
    auto echo = std::async(std::launch::async, [&] {
      auto s = acceptor.acceptStream(ctx_);
      ASSERT_TRUE(s) << s.error().text();
      std::vector<std::uint8_t> buf(1000);
      for (;;) {
        auto n = (*s)->read(ctx_, buf);
        if (!n) {
          EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
          break;
        }
        ASSERT_TRUE((*s)->write(std::span(buf.data(), *n)));
      }
      ASSERT_TRUE((*s)->finish());
      EXPECT_TRUE((*s)->flush(ctx_));
    });
    auto s = opener.openStream(ctx_);
    ASSERT_TRUE(s) << s.error().text();
    std::string msg = "hello, relay\n";
    for (int i = 0; i < 200; ++i) msg += std::to_string(i) + ",";
    ASSERT_TRUE((*s)->write(base::asBytes(msg)));
    ASSERT_TRUE((*s)->finish());
    EXPECT_TRUE(base::is((*s)->write(base::asBytes("late")).error(), kStreamShut));
    auto [got, err] = readAll(ctx_, **s);
    EXPECT_TRUE(base::is(err, base::kEOF)) << err.text();
    EXPECT_EQ(got, msg);
    // EOF is sticky.
    std::uint8_t b[4];
    EXPECT_TRUE(base::is((*s)->read(ctx_, b).error(), base::kEOF));
    echo.get();
  }
}

// Pairs a client-opened stream with the server's side of it.
std::pair<StreamPtr, StreamPtr> streamPair(const base::Context& ctx, Connection& client,
                                           Connection& server) {
  auto c = client.openStream(ctx);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return {};
  EXPECT_TRUE((*c)->write(base::asBytes("x")));
  auto s = server.acceptStream(ctx);
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return {};
  std::uint8_t one;
  EXPECT_TRUE((*s)->read(ctx, std::span(&one, 1)));
  return {*c, *s};
}

TEST_F(QuicTest, Ipv6Loopback) {
  ListenConfig lc;
  lc.address = "[::1]:0";
  lc.alpn = {kAlpn};
  lc.certificate = cert_;
  auto l = Listener::listen(lc);
  if (!l) GTEST_SKIP() << "no IPv6 loopback here: " << l.error().text();
  listener_ = std::move(*l);
  EXPECT_EQ(listener_->address().rfind("[::1]:", 0), 0u) << listener_->address();
  connectPair();
  auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
  ASSERT_TRUE(mine && theirs);
  ASSERT_TRUE(theirs->write(base::asBytes("six")));
  ASSERT_TRUE(theirs->finish());
  auto [got, err] = readAll(ctx_, *mine);
  EXPECT_EQ(got, "six");
  EXPECT_TRUE(base::is(err, base::kEOF)) << err.text();
}

// A deterministic pseudo-random pattern, so both ends can hash it.
void fillPattern(std::vector<std::uint8_t>& buf, std::uint64_t& state) {
  for (auto& b : buf) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<std::uint8_t>(state >> 56);
  }
}

struct Transfer {
  base::Sha256Digest digest{};
  std::uint64_t bytes = 0;
  double seconds = 0;
};

Transfer sendPattern(Stream& s, std::uint64_t total, std::size_t piece) {
  Transfer t;
  base::Sha256 h;
  std::vector<std::uint8_t> buf(piece);
  std::uint64_t state = 42;
  const auto start = Clock::now();
  while (t.bytes < total) {
    buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - t.bytes)));
    fillPattern(buf, state);
    h.update(buf);
    if (auto st = s.write(buf); !st) {
      ADD_FAILURE() << st.error().text();
      break;
    }
    t.bytes += buf.size();
  }
  EXPECT_TRUE(s.finish());
  t.digest = h.finish();
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

Transfer receiveAll(const base::Context& ctx, Stream& s) {
  Transfer t;
  base::Sha256 h;
  std::vector<std::uint8_t> buf(64 << 10);
  const auto start = Clock::now();
  for (;;) {
    auto n = s.read(ctx, buf);
    if (!n) {
      EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
      break;
    }
    h.update(std::span(buf.data(), *n));
    t.bytes += *n;
  }
  t.digest = h.finish();
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

// A UDP hop on loopback between a client and a server that notes the size
// of every packet passing each way. The first datagram to reach it comes
// from the client; the server is at `server`.
class WatchedPath {
 public:
  struct Sizes {
    std::size_t first = 0;    // the first packet's size
    std::size_t largest = 0;  // the largest packet's
  };

  explicit WatchedPath(const std::string& server) {
    auto sock = detail::UdpSocket::open(AF_INET);
    EXPECT_TRUE(sock) << sock.error().text();
    if (!sock) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(sock->bind(reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    sockaddr_storage local{};
    detail::SocketLength len = 0;
    EXPECT_TRUE(sock->localAddress(local, len));
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(server.substr(server.rfind(':') + 1))));
    EXPECT_TRUE(waker_.open());
    sock_ = std::move(*sock);
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }
  ~WatchedPath() {
    thread_.request_stop();
    waker_.wake();
  }

  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Packets from the client, and from the server, so far.
  [[nodiscard]] Sizes fromClient() const {
    const std::lock_guard lock(mu_);
    return toServer_;
  }
  [[nodiscard]] Sizes fromServer() const {
    const std::lock_guard lock(mu_);
    return toClient_;
  }

 private:
  void run(const std::stop_token& stop) {
    detail::ReceiveBatch batch;
    while (!stop.stop_requested()) {
      detail::waitReadable(sock_, waker_, std::chrono::milliseconds(100));
      const std::size_t n = batch.receive(sock_);
      for (std::size_t i = 0; i < n; ++i) {
        const auto d = batch.at(i);
        const bool fromServer =
            d.fromLen == sizeof server_ && std::memcmp(d.from, &server_, sizeof server_) == 0;
        if (!fromServer && client_.ss_family == 0) {
          std::memcpy(&client_, d.from, static_cast<std::size_t>(d.fromLen));
          clientLen_ = d.fromLen;
        }
        {
          const std::lock_guard lock(mu_);
          Sizes& sz = fromServer ? toClient_ : toServer_;
          const std::size_t packet = std::min(d.len, d.segment);
          if (sz.first == 0) sz.first = packet;
          sz.largest = std::max(sz.largest, packet);
        }
        if (fromServer) {
          sock_.send(reinterpret_cast<const sockaddr*>(&client_), clientLen_, d.data, d.len,
                     d.segment);
        } else {
          sock_.send(reinterpret_cast<const sockaddr*>(&server_), sizeof server_, d.data, d.len,
                     d.segment);
        }
      }
    }
  }

  detail::UdpSocket sock_;
  detail::Waker waker_;
  std::uint16_t port_ = 0;
  sockaddr_in server_{};
  sockaddr_storage client_{};
  detail::SocketLength clientLen_ = 0;
  mutable std::mutex mu_;
  Sizes toServer_;
  Sizes toClient_;
  std::jthread thread_;  // last: stops before the rest goes
};

TEST(QuicPathTest, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.8.9.10", true}, Case{"::1", true},
                        Case{"::ffff:127.0.0.1", true}, Case{"10.0.0.1", false},
                        Case{"192.0.2.1", false}, Case{"::", false}, Case{"::2", false},
                        Case{"::ffff:10.0.0.1", false}, Case{"fe80::1", false}}) {
    SCOPED_TRACE(c.address);
    sockaddr_storage ss{};
    detail::SocketLength len = 0;
    if (std::strchr(c.address, ':') != nullptr) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &a->sin6_addr), 1);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &a->sin_addr), 1);
      len = sizeof *a;
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    EXPECT_EQ(detail::isLoopback(sa, len), c.loopback);
    // Only a loopback path's size is known without discovery.
    if (!c.loopback) {
      EXPECT_EQ(detail::loopbackDatagramLimit(sa, len), 0u);
    }
    if (std::strcmp(c.address, "127.0.0.1") == 0) {
      EXPECT_GT(detail::loopbackDatagramLimit(sa, len), detail::kMaxPacket);
    }
  }
}

// Handshake packets keep the size any path carries; once open, packets on a
// loopback path grow to the loopback size, within what the receiving side
// takes, and bulk bytes arrive intact either way.
TEST_F(QuicTest, PacketsGrowOnALoopbackPathOnceOpen) {
  listen();
  WatchedPath path(listener_->address());
  DialConfig dc = dialConfig();
  dc.address = path.address();
  connectPair(dc);
  EXPECT_LE(path.fromClient().first, detail::kMaxPacket);
  EXPECT_LE(path.fromServer().first, detail::kMaxPacket);

  constexpr std::uint64_t kTotal = 8ull << 20;
  for (const bool clientSends : {true, false}) {
    SCOPED_TRACE(clientSends ? "client to server" : "server to client");
    auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
    ASSERT_TRUE(mine && theirs);
    StreamPtr sender = clientSends ? mine : theirs;
    StreamPtr receiver = clientSends ? theirs : mine;
    auto recv = std::async(std::launch::async, [&] { return receiveAll(ctx_, *receiver); });
    const Transfer sent = sendPattern(*sender, kTotal, 256 << 10);
    const Transfer got = recv.get();
    EXPECT_EQ(got.bytes, kTotal);
    EXPECT_EQ(got.digest, sent.digest);
    const std::size_t largest = clientSends ? path.fromClient().largest : path.fromServer().largest;
    EXPECT_GT(largest, detail::kMaxPacket);
    EXPECT_LE(largest, std::min(detail::kLoopbackPacket, detail::UdpSocket::kMaxDatagram));
  }
}

TEST_F(QuicTest, LargeTransferIntegrityBothDirections) {
  listen();
  connectPair();
  constexpr std::uint64_t kTotal = 64ull << 20;
  struct Case {
    const char* name;
    bool clientSends;
  };
  for (const Case& c : {Case{"client to server", true}, Case{"server to client", false}}) {
    SCOPED_TRACE(c.name);
    auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
    ASSERT_TRUE(mine && theirs);
    StreamPtr sender = c.clientSends ? mine : theirs;
    StreamPtr receiver = c.clientSends ? theirs : mine;
    auto recv = std::async(std::launch::async, [&] { return receiveAll(ctx_, *receiver); });
    const Transfer sent = sendPattern(*sender, kTotal, 256 << 10);
    const Transfer got = recv.get();
    EXPECT_EQ(got.bytes, kTotal);
    EXPECT_EQ(got.digest, sent.digest);
    std::printf("[ perf     ] %s: %.0f MB/s\n", c.name,
                static_cast<double>(got.bytes) / 1e6 / got.seconds);
  }
}

// A sink takes arriving bytes while the reader waits; whatever it leaves
// (part of a batch, a whole batch, everything) reaches the reader, and the
// two together give the stream's bytes in order, up to the end.
TEST_F(QuicTest, SinkTakesBytesWhileTheReaderWaitsAndTheReaderGetsTheRest) {
  listen();
  connectPair();
  constexpr std::uint64_t kTotal = 8u << 20;
  struct Case {
    const char* name;
    std::size_t takeAtMost;  // per call
    int refuseEvery;         // 0: never
    bool sinkTakes;
    bool readerReads;
  };
  const Case cases[] = {
      {"takes all it is offered", SIZE_MAX, 0, true, false},
      {"takes part of each offer", 1000, 0, true, true},
      {"takes a buffer and part of the next", 100000, 0, true, false},
      {"refuses every third offer", SIZE_MAX, 3, true, true},
      {"takes nothing", 0, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
    ASSERT_TRUE(mine && theirs);
    // The sink runs only while the reader waits inside read(), and the
    // reader appends only between reads, so both may append to one digest.
    base::Sha256 got;
    std::uint64_t sunk = 0;
    std::uint64_t read = 0;
    int offers = 0;
    theirs->setSink([&](base::BytePieces pieces) -> std::size_t {
      if (c.refuseEvery != 0 && ++offers % c.refuseEvery == 0) return 0;
      std::size_t n = 0;
      for (const auto& piece : pieces) {
        const std::size_t take = std::min(piece.size(), c.takeAtMost - n);
        got.update(piece.first(take));
        n += take;
        if (take < piece.size()) break;
      }
      sunk += n;
      return n;
    });
    auto reader = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> buf(32 << 10);
      for (;;) {
        auto n = theirs->read(ctx_, buf);
        if (!n) return n.error();
        got.update(std::span(buf.data(), *n));
        read += *n;
      }
    });
    const Transfer sent = sendPattern(*mine, kTotal, 256 << 10);
    const base::Error end = reader.get();
    theirs->setSink({});
    EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
    EXPECT_EQ(sunk + read, kTotal);
    EXPECT_EQ(got.finish(), sent.digest);
    EXPECT_EQ(sunk > 0, c.sinkTakes) << sunk;
    if (c.readerReads) {
      EXPECT_GT(read, 0u);
    }
  }
}

// Streams that always have bytes to send take turns: every one's reader
// gets its share while all keep writing, short messages on another stream
// reach their reader meanwhile, not after the busy streams end, and once
// the writers stop every byte written arrives.
TEST_F(QuicTest, BusyStreamsTakeTurnsAndShortMessagesGetThrough) {
  listen();
  connectPair();
  constexpr int kBusy = 4;
  constexpr std::uint64_t kShare = 2 << 20;  // each busy reader gets this before the messages
  std::atomic<bool> stop{false};
  std::vector<std::pair<StreamPtr, StreamPtr>> pairs;
  for (int i = 0; i < kBusy; ++i) {
    pairs.push_back(streamPair(ctx_, *client_, *server_));
    ASSERT_TRUE(pairs.back().first && pairs.back().second);
  }
  auto [talk, listen] = streamPair(ctx_, *client_, *server_);
  ASSERT_TRUE(talk && listen);
  std::array<std::atomic<std::uint64_t>, kBusy> got{};
  std::array<std::uint64_t, kBusy> sent{};
  std::vector<std::future<void>> sides;
  for (std::size_t i = 0; i < kBusy; ++i) {
    sides.push_back(std::async(std::launch::async, [&, i, w = pairs[i].first] {
      // Sizes that leave every run of a stream's bytes ending inside a buffer.
      const std::vector<std::uint8_t> chunk((256 << 10) + 1000 * i + 7, 'b');
      while (!stop) {
        if (auto st = w->write(ctx_, chunk); !st) {
          ADD_FAILURE() << st.error().text();
          break;
        }
        sent[i] += chunk.size();
      }
      EXPECT_TRUE(w->finish());
    }));
    sides.push_back(std::async(std::launch::async, [&, i, r = pairs[i].second] {
      std::vector<std::uint8_t> buf(64 << 10);
      for (;;) {
        auto n = r->read(ctx_, buf);
        if (!n) {
          EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
          return;
        }
        got[i] += *n;
      }
    }));
  }
  const auto allHaveTheirShare = [&] {
    return std::all_of(got.begin(), got.end(), [&](const auto& g) { return g.load() >= kShare; });
  };
  while (!allHaveTheirShare() && !ctx_.done()) std::this_thread::sleep_for(1ms);
  for (std::size_t i = 0; i < kBusy; ++i) {
    EXPECT_GE(got[i].load(), kShare) << "busy stream " << i;
  }
  for (int m = 0; m < 20; ++m) {
    const std::string msg = "message " + std::to_string(m);
    ASSERT_TRUE(talk->write(base::asBytes(msg)));
    std::string heard;
    std::vector<std::uint8_t> buf(64);
    while (heard.size() < msg.size()) {
      auto n = listen->read(ctx_, buf);
      ASSERT_TRUE(n) << n.error().text();
      heard.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(heard, msg);
  }
  EXPECT_FALSE(ctx_.done()) << "the messages waited for the end of the test";
  stop = true;
  for (auto& f : sides) f.get();
  for (std::size_t i = 0; i < kBusy; ++i) {
    EXPECT_EQ(got[i].load(), sent[i]) << "busy stream " << i;
  }
}

TEST_F(QuicTest, ManyConcurrentStreams) {
  TransportConfig tc;
  tc.maxIncomingStreams = 64;  // fewer than the streams: openStream must wait
  listen(tc);
  connectPair();
  constexpr int kStreams = 200;
  std::atomic<int> served{0};
  std::thread server([&] {
    std::vector<std::thread> workers;
    for (int i = 0; i < kStreams; ++i) {
      auto s = server_->acceptStream(ctx_);
      if (!s) {  // not ASSERT: the workers below must still be joined
        ADD_FAILURE() << s.error().text();
        break;
      }
      workers.emplace_back([&, st = *s] {
        auto [got, err] = readAll(ctx_, *st);
        EXPECT_TRUE(base::is(err, base::kEOF)) << err.text();
        std::string reply = "re:" + got;
        EXPECT_TRUE(st->write(base::asBytes(reply)));
        EXPECT_TRUE(st->finish());
        EXPECT_TRUE(st->flush(ctx_));
        ++served;
      });
    }
    for (auto& w : workers) w.join();
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, i] {
      auto s = client_->openStream(ctx_);
      ASSERT_TRUE(s) << s.error().text();
      const std::string msg =
          "stream " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 37, 'x');
      ASSERT_TRUE((*s)->write(base::asBytes(msg)));
      ASSERT_TRUE((*s)->finish());
      auto [got, err] = readAll(ctx_, **s);
      EXPECT_TRUE(base::is(err, base::kEOF)) << err.text();
      EXPECT_EQ(got, "re:" + msg);
      if (got == "re:" + msg) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  server.join();
  EXPECT_EQ(ok.load(), kStreams);
  EXPECT_EQ(served.load(), kStreams);
}

// Request and reply on several busy streams at once, the sender waiting for
// a reply after each burst without ending its stream: the last bytes of
// every burst reach their reader, however the loop batches its wake-ups of
// readers in bulk flow.
TEST_F(QuicTest, BurstsWithoutFinReachTheirReaders) {
  listen();
  connectPair();
  constexpr int kStreams = 6;
  constexpr std::array<std::size_t, 5> kBursts{(1u << 20) + 1, (300u << 10) + 17, (64u << 10) - 1,
                                               5, (2u << 20) + 3};
  constexpr int kRounds = 3;
  const auto byteAt = [](int stream, std::size_t i) {
    return static_cast<std::uint8_t>((i * 131 + static_cast<std::size_t>(stream)) & 0xff);
  };
  // The streams outlive both sides' tasks: a stream dropped early is reset,
  // and the reset would overtake its last reply.
  std::vector<std::pair<StreamPtr, StreamPtr>> pairs;
  for (int k = 0; k < kStreams; ++k) {
    pairs.push_back(streamPair(ctx_, *client_, *server_));
    ASSERT_TRUE(pairs.back().first && pairs.back().second);
  }
  std::vector<std::future<void>> sides;
  for (int k = 0; k < kStreams; ++k) {
    sides.push_back(std::async(std::launch::async, [&, k, st = pairs[static_cast<std::size_t>(k)].second.get()] {
      std::vector<std::uint8_t> buf(32 << 10);
      for (int r = 0; r < kRounds; ++r) {
        for (const std::size_t burst : kBursts) {
          std::size_t got = 0;
          bool same = true;
          while (got < burst) {
            auto n = st->read(ctx_, std::span(buf.data(), std::min(buf.size(), burst - got)));
            ASSERT_TRUE(n) << "stream " << k << " burst " << burst << ": " << n.error().text();
            for (std::size_t i = 0; i < *n; ++i) same = same && buf[i] == byteAt(k, got + i);
            got += *n;
          }
          EXPECT_TRUE(same) << "stream " << k << " burst " << burst;
          const std::uint8_t ack = 1;
          ASSERT_TRUE(st->write(std::span(&ack, 1)));
        }
      }
    }));
    sides.push_back(std::async(std::launch::async, [&, k, st = pairs[static_cast<std::size_t>(k)].first.get()] {
      for (int r = 0; r < kRounds; ++r) {
        for (const std::size_t burst : kBursts) {
          std::vector<std::uint8_t> data(burst);
          for (std::size_t i = 0; i < burst; ++i) data[i] = byteAt(k, i);
          ASSERT_TRUE(st->write(ctx_, data));
          std::uint8_t ack = 0;
          auto n = st->read(ctx_, std::span(&ack, 1));
          ASSERT_TRUE(n) << "stream " << k << " burst " << burst << ": " << n.error().text();
        }
      }
    }));
  }
  for (auto& f : sides) f.get();
}

// Readers that never read, in both directions, on many streams: each holds
// no more than its own window, the connection's memory stays within its
// budgets (the buffers' memory too, not only the bytes in them), and a new
// stream still carries a large message both ways.
TEST_F(QuicTest, StuckReadersHoldOnlyTheirOwnWindows) {
  TransportConfig tc;
  tc.maxIncomingStreams = 40;
  tc.streamWindow = 8 << 10;
  tc.maxStreamWindow = 256 << 10;
  tc.receiveBudget = 512 << 10;
  tc.sendBuffer = 128 << 10;
  tc.sendBudget = 256 << 10;
  tc.sendFloor = 16 << 10;
  listen(tc);
  DialConfig dc = dialConfig();
  dc.transport = tc;
  connectPair(dc);
  constexpr int kStuck = 32;
  std::vector<StreamPtr> held;  // kept open, never read
  std::vector<std::future<base::Error>> writers;
  const auto writeUntilBlocked = [](StreamPtr s) {
    return std::async(std::launch::async, [s] {
      const std::vector<std::uint8_t> chunk(16 << 10, 3);
      for (;;) {
        // Blocked for this long: everything it may hold is held.
        s->setWriteDeadline(Clock::now() + 300ms);
        if (auto st = s->write(chunk); !st) return st.error();
      }
    });
  };
  for (int i = 0; i < kStuck; ++i) {
    auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
    ASSERT_TRUE(mine && theirs);
    writers.push_back(writeUntilBlocked(mine));
    writers.push_back(writeUntilBlocked(theirs));
    held.push_back(mine);
    held.push_back(theirs);
  }
  for (auto& w : writers) {
    const base::Error err = w.get();
    EXPECT_TRUE(base::is(err, kWriteTimeout)) << err.text();
  }
  for (const ConnPtr& c : {client_, server_}) {
    const BufferStats b = c->buffered();
    EXPECT_GT(b.unread, 0u);
    EXPECT_LE(b.unread, tc.receiveBudget);
    EXPECT_LE(b.unacked, tc.sendBudget + kStuck * tc.sendFloor);
    // Buffers fit what each stream may hold (a window, an allowance), not
    // a 64 KiB bulk buffer each.
    EXPECT_LE(b.held, 2 * (b.unread + b.unacked));
  }
  // Another stream is not held back by the stuck ones.
  auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
  ASSERT_TRUE(mine && theirs);
  auto echo = std::async(std::launch::async, [&, s = theirs] {
    const Transfer got = receiveAll(ctx_, *s);
    return std::make_pair(got, sendPattern(*s, got.bytes, 16 << 10));
  });
  auto recv = std::async(std::launch::async, [&, s = mine] { return receiveAll(ctx_, *s); });
  const Transfer sent = sendPattern(*mine, 1 << 20, 16 << 10);
  const auto [got, back] = echo.get();
  EXPECT_EQ(got.digest, sent.digest);
  EXPECT_EQ(recv.get().digest, back.digest);
  EXPECT_FALSE(client_->err()) << client_->err().text();
}

TEST_F(QuicTest, PeerResetReachesBlockedReader) {
  listen();
  connectPair();
  auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
  ASSERT_TRUE(mine && theirs);
  auto reader = std::async(std::launch::async, [&, s = theirs] {
    std::uint8_t b[16];
    return s->read(ctx_, b);
  });
  // Unread bytes ahead of the reset are dropped with it.
  ASSERT_TRUE(mine->write(base::asBytes("dropped")));
  mine->reset(257);
  auto r = reader.get();
  if (r) {  // the bytes may arrive before the reset; then the next read fails
    std::uint8_t b[16];
    r = theirs->read(ctx_, b);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), kStreamReset)) << r.error().text();
  EXPECT_EQ(r.error().text(), "stream reset by peer (code 257)");
  EXPECT_EQ(theirs->peerResetCode(), 257u);
  // Our side may not write after its own reset.
  EXPECT_TRUE(base::is(mine->write(base::asBytes("more")).error(), kStreamShut));
}

TEST_F(QuicTest, StopSendingReachesBlockedWriter) {
  TransportConfig tc;
  tc.sendBuffer = 256 << 10;
  tc.streamWindow = 64 << 10;
  listen();
  DialConfig dc = dialConfig();
  dc.transport = tc;
  connectPair(dc);
  auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
  ASSERT_TRUE(mine && theirs);
  auto writer = std::async(std::launch::async, [&, s = mine] {
    std::vector<std::uint8_t> chunk(64 << 10, 7);
    for (;;) {
      if (auto st = s->write(ctx_, chunk); !st) return st.error();
    }
  });
  // Let the writer fill its buffer and block; then the peer stops reading.
  std::this_thread::sleep_for(100ms);
  theirs->stopReading(9);
  const base::Error err = writer.get();
  EXPECT_TRUE(base::is(err, kStreamStopped)) << err.text();
  std::uint8_t b[4];
  EXPECT_TRUE(base::is(theirs->read(ctx_, b).error(), kStreamShut));
  // The code is known once the stream has closed: the peer finishes its
  // side and we read it to the end.
  ASSERT_TRUE(theirs->finish());
  auto [rest, end] = readAll(ctx_, *mine);
  EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
  while (!mine->peerStopCode() && !ctx_.done()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(mine->peerStopCode(), 9u);
}

// finish() on one thread while another is in the middle of a large write:
// the end goes after whole pieces of the write, never inside or before
// bytes already taken, so the reader sees a clean prefix and the end.
TEST_F(QuicTest, FinishDuringAWriteOnAnotherThreadEndsTheStreamCleanly) {
  listen();
  connectPair();
  // More than a stream may hold unacknowledged, so that the write goes on
  // in turns, each copied while the loop runs.
  std::vector<std::uint8_t> data(16 << 20);
  std::uint64_t state = 7;
  fillPattern(data, state);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
    ASSERT_TRUE(mine && theirs);
    // The end comes once the write is under way: the reader has its first bytes.
    std::promise<void> started;
    auto reader = std::async(std::launch::async, [&, s = theirs] {
      std::vector<std::uint8_t> buf(64 << 10);
      auto first = s->read(ctx_, buf);
      started.set_value();
      if (!first) return std::make_pair(std::string(), first.error());
      auto [rest, err] = readAll(ctx_, *s);
      return std::make_pair(
          std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*first)) + rest, err);
    });
    auto writer = std::async(std::launch::async, [&, s = mine] { return s->write(ctx_, data); });
    started.get_future().wait();
    ASSERT_TRUE(mine->finish());
    // The write either was done first or learns of the end at its next piece.
    const base::Status wrote = writer.get();
    if (!wrote) {
      EXPECT_TRUE(base::is(wrote.error(), kStreamShut)) << wrote.error().text();
    }
    auto [got, end] = reader.get();
    EXPECT_TRUE(base::is(end, base::kEOF)) << end.text();
    ASSERT_LE(got.size(), data.size());
    EXPECT_EQ(std::memcmp(got.data(), data.data(), got.size()), 0);
    if (wrote) {
      EXPECT_EQ(got.size(), data.size());
    }
  }
  EXPECT_FALSE(client_->err()) << client_->err().text();
}

TEST_F(QuicTest, ReadDeadlineExpires) {
  listen();
  connectPair();
  auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
  ASSERT_TRUE(mine && theirs);
  theirs->setReadDeadline(Clock::now() + 50ms);
  std::uint8_t b[8];
  auto r = theirs->read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), kReadTimeout)) << r.error().text();
  EXPECT_TRUE(base::isTimeout(r.error()));
  // The stream still works after a time-out.
  theirs->setReadDeadline(std::nullopt);
  ASSERT_TRUE(mine->write(base::asBytes("late")));
  auto n = theirs->read(ctx_, b);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(b, b + *n), "late");
  // A deadline set while a reader waits applies to that reader.
  auto blocked = std::async(std::launch::async, [&, s = theirs] {
    std::uint8_t buf[8];
    return s->read(buf);
  });
  std::this_thread::sleep_for(20ms);
  theirs->setReadDeadline(Clock::now());
  auto late = blocked.get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::is(late.error(), kReadTimeout)) << late.error().text();
}

TEST_F(QuicTest, WriteDeadlineExpiresUnderBackPressure) {
  TransportConfig tc;
  tc.sendBuffer = 128 << 10;
  tc.streamWindow = 32 << 10;
  tc.maxStreamWindow = 32 << 10;
  listen(tc);
  DialConfig dc = dialConfig();
  dc.transport = tc;
  connectPair(dc);
  auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
  ASSERT_TRUE(mine && theirs);
  // The peer never reads: the window closes, acknowledged bytes stop, and
  // the writer blocks until its deadline.
  mine->setWriteDeadline(Clock::now() + 200ms);
  std::vector<std::uint8_t> chunk(16 << 10, 1);
  base::Status st;
  std::uint64_t written = 0;
  while ((st = mine->write(chunk))) written += chunk.size();
  EXPECT_TRUE(base::is(st.error(), kWriteTimeout)) << st.error().text();
  EXPECT_TRUE(base::isTimeout(st.error()));
  // Bounded memory: no more than the send buffer plus one piece got in.
  EXPECT_LE(written, (128u << 10) + chunk.size());
}

TEST_F(QuicTest, ContextCancelsBlockedReadAndOpen) {
  TransportConfig tc;
  tc.maxIncomingStreams = 1;
  listen(tc);
  connectPair();
  auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
  ASSERT_TRUE(mine && theirs);
  base::Context ctx = ctx_.withCancel();
  auto reader = std::async(std::launch::async, [&, s = theirs] {
    std::uint8_t b[8];
    return s->read(ctx, b);
  });
  // The server allows one stream: a second open waits for the limit.
  auto opener = std::async(std::launch::async, [&] { return client_->openStream(ctx); });
  std::this_thread::sleep_for(50ms);
  ctx.cancel();
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::kCanceled)) << r.error().text();
  auto o = opener.get();
  ASSERT_FALSE(o);
  EXPECT_TRUE(base::is(o.error(), base::kCanceled)) << o.error().text();
}

// The peer's stream limit comes back as streams close, and the unread bytes
// of dropped streams give their connection credit back.
TEST_F(QuicTest, LimitsAndCreditComeBackAsStreamsClose) {
  TransportConfig tc;
  tc.maxIncomingStreams = 2;
  tc.receiveBudget = 64 << 10;
  tc.streamWindow = 48 << 10;
  tc.maxStreamWindow = 48 << 10;
  listen(tc);
  connectPair();
  const std::string blob(40 << 10, 'b');
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
    ASSERT_TRUE(mine && theirs);
    ASSERT_TRUE(mine->write(base::asBytes(blob)));
    ASSERT_TRUE(mine->finish());
    ASSERT_TRUE(mine->flush(ctx_));  // all acknowledged: in the peer's buffer, unread
    theirs->stopReading(1);
    theirs->reset(1);
  }
  // A stream after all that still gets its bytes through.
  auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
  ASSERT_TRUE(mine && theirs);
  auto recv = std::async(std::launch::async, [&, s = theirs] { return receiveAll(ctx_, *s); });
  const Transfer sent = sendPattern(*mine, 1 << 20, 16 << 10);
  const Transfer got = recv.get();
  EXPECT_EQ(got.digest, sent.digest);
}

// A stream held back by the connection's window (not its own) resumes when
// the reader frees connection credit, with nobody waiting to write.
TEST_F(QuicTest, ConnectionCreditReleasesQueuedBytes) {
  TransportConfig tc;
  tc.receiveBudget = 64 << 10;
  tc.streamWindow = 4 << 20;
  tc.maxStreamWindow = 4 << 20;
  listen(tc);
  connectPair();
  auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
  ASSERT_TRUE(mine && theirs);
  // Fits the send buffer: write() returns at once, nothing waits on the
  // stream while most of it is still queued.
  const Transfer sent = sendPattern(*mine, 2 << 20, 64 << 10);
  const Transfer got = receiveAll(ctx_, *theirs);
  EXPECT_EQ(got.bytes, 2u << 20);
  EXPECT_EQ(got.digest, sent.digest);
}

// --- connection close ----------------------------------------------------------

TEST_F(QuicTest, CloseCodeAndReasonReachPeer) {
  listen();
  const std::string longReason(2000, 'r');
  struct Case {
    std::uint64_t code;
    std::string reason;
    std::string peerSees;
  };
  const Case kCases[] = {
      {256, "control stream failed", "control stream failed"},
      {0, "shutdown", "shutdown"},
      {0, "", ""},
      {7, longReason, longReason.substr(0, 512)},  // cut to fit one packet
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason.substr(0, 30));
    connectPair();
    auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
    ASSERT_TRUE(mine && theirs);
    auto reader = std::async(std::launch::async, [&, s = theirs] {
      std::uint8_t b[8];
      return s->read(ctx_, b);
    });
    client_->close(c.code, c.reason);
    auto r = reader.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), kPeerClosed)) << r.error().text();
    ASSERT_TRUE(server_->waitClosed(ctx_));
    auto info = server_->closeInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->byPeer);
    EXPECT_TRUE(info->application);
    EXPECT_EQ(info->code, c.code);
    EXPECT_EQ(info->reason, c.peerSees);
    // The closing side's own streams and calls fail too.
    EXPECT_TRUE(base::is(mine->write(base::asBytes("x")).error(), kLocalClosed));
    EXPECT_TRUE(base::is(client_->openStream(ctx_).error(), kLocalClosed));
    auto local = client_->closeInfo();
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->byPeer);
    EXPECT_EQ(local->code, c.code);
  }
}

TEST_F(QuicTest, IdleTimeoutEndsConnection) {
  TransportConfig tc;
  tc.idleTimeout = 300ms;
  listen(tc);
  DialConfig dc = dialConfig();
  dc.transport = tc;
  connectPair(dc);
  auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
  ASSERT_TRUE(mine && theirs);
  std::uint8_t b[8];
  auto r = mine->read(ctx_, b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), kIdleTimeout)) << r.error().text();
  EXPECT_TRUE(base::isTimeout(r.error()));
  EXPECT_TRUE(server_->waitClosed(ctx_));
}

TEST_F(QuicTest, KeepAliveHoldsIdleConnection) {
  TransportConfig tc;
  tc.idleTimeout = 1s;
  listen(tc);
  DialConfig dc = dialConfig();
  dc.transport = tc;
  dc.transport.keepAlive = 100ms;
  connectPair(dc);
  // Several idle timeouts pass; the keep-alive keeps the connection.
  EXPECT_FALSE(client_->waitClosed(ctx_.withTimeout(3s)));
  EXPECT_TRUE(client_->err().ok()) << client_->err().text();
  auto s = client_->openStream(ctx_);
  EXPECT_TRUE(s) << s.error().text();
}

TEST_F(QuicTest, ListenerCloseRefusesNewConnections) {
  listen();
  connectPair();
  listener_->close();
  EXPECT_TRUE(base::is(listener_->accept(ctx_).error(), base::kClosed));
  // Accepted connections keep working.
  auto [mine, theirs] = streamPair(ctx_, *client_, *server_);
  EXPECT_TRUE(mine && theirs);
  DialConfig dc = dialConfig();
  dc.transport.handshakeTimeout = 300ms;
  auto c = Connection::dial(ctx_, dc);
  EXPECT_FALSE(c);
}

}  // namespace
}  // namespace corvane::quic
