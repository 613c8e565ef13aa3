// The trust policy: the settings it builds, and dials against real relays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "helpers.h"

namespace corvane::transport {
namespace {

using namespace testing;

constexpr std::string_view kFingerprint =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Upper case, a colon between byte pairs.
std::string colonUpper(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i > 0 && i % 2 == 0) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return out;
}

// A self-signed certificate, for CA files.
const quic::Certificate& someCertificate() {
  static const quic::Certificate cert = [] {
    auto c = quic::generateSelfSigned({"localhost"});
    if (!c) std::abort();
    return *c;
  }();
  return cert;
}

TEST(TlsConfigTest, TrustPolicyPrecedence) {
  const TempFile ca("junk before\n" + someCertificate().certPem + "junk after\n");
  struct Case {
    const char* name;
    bool insecure;
    bool caFile;
    std::string fingerprint;
    quic::TrustMode want;
    bool wantCaPem;
  };
  const Case kCases[] = {
      {"system roots", false, false, "", quic::TrustMode::kVerify, false},
      {"system roots and CA file", false, true, "", quic::TrustMode::kVerify, true},
      {"insecure", true, false, "", quic::TrustMode::kInsecure, false},
      {"insecure over CA file", true, true, "", quic::TrustMode::kInsecure, false},
      {"pin over CA file", false, true, std::string(kFingerprint), quic::TrustMode::kPinSha256, false},
      {"pin over insecure", true, false, std::string(kFingerprint), quic::TrustMode::kPinSha256, false},
      {"pin upper case with colons", false, false, colonUpper(kFingerprint),
       quic::TrustMode::kPinSha256, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const DialOptions dial{.server = "relay.example:4433",
                           .insecure = c.insecure,
                           .caFile = c.caFile ? ca.path() : "",
                           .certFingerprint = c.fingerprint};
    auto cfg = detail::tlsConfig(dial);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->trust, c.want);
    EXPECT_EQ(cfg->address, "relay.example:4433");
    EXPECT_EQ(cfg->serverName, "relay.example");
    EXPECT_EQ(cfg->alpn, std::vector<std::string>{"corvane-agent"});
    EXPECT_EQ(!cfg->caPem.empty(), c.wantCaPem);
    if (c.wantCaPem) {
      EXPECT_EQ(cfg->caPem, someCertificate().certPem);
    }
    if (c.want == quic::TrustMode::kPinSha256) {
      EXPECT_EQ(base::hexEncode(cfg->pin), kFingerprint);
    }
  }
}

TEST(TlsConfigTest, ServerNameIsTheHostWithoutBrackets) {
  auto cfg = detail::tlsConfig({.server = "[::1]:443"});
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->serverName, "::1");
  EXPECT_FALSE(detail::tlsConfig({.server = "relay.example"}));
}

TEST(TlsConfigTest, Errors) {
  const TempFile noCerts("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const TempFile brokenCert("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  const std::string missing = noCerts.path() + ".missing";
  struct Case {
    const char* name;
    DialOptions dial;
    std::string want;  // the whole error text, or its start when prefix
    bool prefix = false;
  };
  const std::string good(kFingerprint);
  const Case kCases[] = {
      {"62 digits", {.certFingerprint = good.substr(0, 62)}, "fingerprint must be SHA-256 hex"},
      {"66 digits", {.certFingerprint = good + "ab"}, "fingerprint must be SHA-256 hex"},
      {"not hex", {.certFingerprint = "g" + good.substr(1)}, "fingerprint must be SHA-256 hex"},
      {"colons only", {.certFingerprint = ":::"}, "fingerprint must be SHA-256 hex"},
      {"CA file without certificates", {.caFile = noCerts.path()}, "CA file contains no certificates"},
      {"CA file with a broken certificate", {.caFile = brokenCert.path()},
       "CA file contains no certificates"},
      {"CA file checked even when pinned", {.caFile = noCerts.path(), .certFingerprint = good},
       "CA file contains no certificates"},
      {"CA file checked even when insecure", {.insecure = true, .caFile = noCerts.path()},
       "CA file contains no certificates"},
      {"unreadable CA file", {.caFile = missing}, "open " + missing + ": ", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DialOptions dial = c.dial;
    dial.server = "127.0.0.1:1";
    auto cfg = detail::tlsConfig(dial);
    ASSERT_FALSE(cfg);
    if (c.prefix) {
      EXPECT_TRUE(cfg.error().text().starts_with(c.want)) << cfg.error().text();
    } else {
      EXPECT_EQ(cfg.error().text(), c.want);
    }
  }
}

// A bad fingerprint fails the dial before any traffic: the address does not
// even have to resolve.
TEST(TlsConfigTest, BadFingerprintFailsBeforeTraffic) {
  const std::string good(kFingerprint);
  for (const std::string& fp : {good.substr(0, 62), good + "00", good.substr(0, 63) + "x"}) {
    SCOPED_TRACE(fp);
    auto c = Client::Dial(testContext(), {.server = "relay.invalid:4433", .certFingerprint = fp});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "fingerprint must be SHA-256 hex");
  }
}

class TrustTest : public RelayFixture {};

TEST_F(TrustTest, DialsUnderEachPolicy) {
  const std::string fp = relay_->fingerprint();
  std::string wrong = fp;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const TempFile ca(relay_->certificatePem());
  const std::string addr = relay_->address();  // 127.0.0.1:port, covered by the cert
  struct Case {
    const char* name;
    DialOptions dial;
    std::string wantError;  // empty: connects
    bool rejected = false;  // any refusal of the chain
  };
  const Case kCases[] = {
      {"pin", {.server = addr, .certFingerprint = fp}, ""},
      {"pin upper case with colons", {.server = addr, .certFingerprint = colonUpper(fp)}, ""},
      {"wrong pin", {.server = addr, .certFingerprint = wrong},
       "server certificate fingerprint mismatch"},
      {"insecure", {.server = addr, .insecure = true}, ""},
      {"insecure and a wrong pin", {.server = addr, .insecure = true, .certFingerprint = wrong},
       "server certificate fingerprint mismatch"},
      {"CA file", {.server = addr, .caFile = ca.path()}, ""},
      {"system roots only", {.server = addr}, "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Context ctx = testContext();
    const bool connects = c.wantError.empty() && !c.rejected;
    std::future<base::Result<std::unique_ptr<testrelay::AgentSession>>> accepted;
    if (connects) accepted = std::async(std::launch::async, [&] { return relay_->acceptAgent(ctx); });
    auto client = Client::Dial(ctx, c.dial);
    if (!connects) {
      ASSERT_FALSE(client);
      if (c.rejected) {
        EXPECT_TRUE(base::is(client.error(), quic::kCertificateRejected)) << client.error().text();
      } else {
        EXPECT_EQ(client.error().text(), c.wantError);
      }
      continue;
    }
    ASSERT_TRUE(client) << client.error().text();
    auto session = accepted.get();
    ASSERT_TRUE(session) << session.error().text();
    (*client)->Close();
    auto info = (*session)->waitClosed(ctx);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_TRUE(info->byPeer);
    EXPECT_EQ(info->code, protocol::kCodeShutdown);
    EXPECT_EQ(info->reason, "shutdown");
  }
}

// The CA file makes the chain trusted, but the name must match too: a
// certificate for "localhost" only does not cover 127.0.0.1.
TEST(TrustNameTest, CAVerifiedRelayUnderTheWrongName) {
  auto cert = quic::generateSelfSigned({"localhost"});
  ASSERT_TRUE(cert) << cert.error().text();
  quic::ListenConfig lc;
  lc.alpn = {std::string(protocol::kAlpn)};
  lc.certificate = *cert;
  auto listener = quic::Listener::listen(lc);
  ASSERT_TRUE(listener) << listener.error().text();
  const TempFile ca(cert->certPem);
  auto client = Client::Dial(testContext(), {.server = (*listener)->address(), .caFile = ca.path()});
  ASSERT_FALSE(client);
  EXPECT_TRUE(base::is(client.error(), quic::kCertificateRejected)) << client.error().text();
}

}  // namespace
}  // namespace corvane::transport
