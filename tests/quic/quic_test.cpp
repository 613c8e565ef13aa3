#include "quic/quic.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::quic {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAlpn = "corvane-agent";

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = generateSelfSigned({"localhost", "127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().text();
    cert_ = *cert;
    ListenConfig lc;
    lc.alpn = {kAlpn};
    lc.certificate = cert_;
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

  base::Context ctx_ = base::Context::background().withTimeout(60s);
  Certificate cert_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(QuicTest, EchoOneStream) {
  std::thread server([&] {
    auto conn = listener_->accept(ctx_);
    ASSERT_TRUE(conn) << conn.error().text();
    auto s = (*conn)->acceptStream(ctx_);
    ASSERT_TRUE(s) << s.error().text();
    std::uint8_t buf[1024];
    for (;;) {
      auto n = (*s)->read(ctx_, buf);
      if (!n) {
        EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
        break;
      }
      ASSERT_TRUE((*s)->write(std::span(buf, *n)));
    }
    ASSERT_TRUE((*s)->finish());
    EXPECT_TRUE((*s)->flush(ctx_));
    (*conn)->waitClosed(ctx_);
  });
  auto conn = Connection::dial(ctx_, dialConfig());
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->alpn(), kAlpn);
  auto s = (*conn)->openStream(ctx_);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->write(base::asBytes("hello, relay")));
  ASSERT_TRUE((*s)->finish());
  std::string got;
  std::uint8_t buf[7];
  for (;;) {
    auto n = (*s)->read(ctx_, buf);
    if (!n) {
      EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
      break;
    }
    got += text(std::span(buf, *n));
  }
  EXPECT_EQ(got, "hello, relay");
  (*conn)->close(0, "shutdown");
  server.join();
}

}  // namespace
}  // namespace corvane::quic
