// Admission over real TLS tunnels: the welcome, certificates of another
// authority, revoked and expired members, replacement, silence, the read
// limit, and the link's rules for "cr1_tls" messages.
#include "fixture.h"

namespace corvane::resourcesideband {
namespace {

// Waits until the link has n tunnels.
bool waitPeers(Link& link, std::size_t n) {
  return testsupport::waitUntil([&] { return link.peers() == n; });
}

TEST_F(SidebandTest, AdmittedControllerIsWelcomed) {
  start();
  SidebandClient& c = open(admin_);
  auto w = c.next();
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->Op, "welcome");
  EXPECT_EQ(w->Capability, "controller-resource.v1");
  EXPECT_EQ(w->Agent, kAgent);
  EXPECT_EQ(w->Group, "ops");
  EXPECT_EQ(w->Resource, "admin");
  EXPECT_EQ(w->Generation, "1");
  c.generation = w->Generation;
  auto r = c.call(c.request("list"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Action, "list");
  EXPECT_TRUE(r->Error.empty());
  EXPECT_TRUE(r->Sessions.empty());
}

TEST_F(SidebandTest, CertificatesThatAreNotLiveMembersAreRefusedWithoutAFrame) {
  // A member revoked in the store, one whose validity ended by the agent's
  // clock, and a certificate of another authority.
  const Credential revoked = issue("ops", "gone", false);
  store_.Members[fingerprint(revoked.Certificate)].Revoked = true;
  auto other = provision("fedcba9876543210", SystemClock::now() + 24h);
  ASSERT_TRUE(other);
  auto foreignCred = other->issue("ops", "admin", true, false, SystemClock::now() + 24h);
  ASSERT_TRUE(foreignCred);
  Credential foreign = *foreignCred;
  foreign.CA = store_.CA;  // the client trusts this agent, the agent not it
  const Credential expiring = issue("ops", "late", false, 1h);
  start();
  advance(2h);

  for (const Credential* cred : {&revoked, &expiring}) {
    SidebandClient& c = open(*cred);
    const std::size_t after = c.chunksReceived();
    ASSERT_TRUE(waitPeers(*link_, 0)) << cred->Resource;
    // The tunnel ended without anything more from the agent.
    EXPECT_EQ(c.chunksReceived(), after) << cred->Resource;
  }
  SidebandClient::Settings forced;
  forced.forceCertificate = true;
  SidebandClient& f = open(foreign, forced);
  EXPECT_FALSE(f.next()) << "a foreign certificate must not be welcomed";
  ASSERT_TRUE(waitPeers(*link_, 0));
}

TEST_F(SidebandTest, ClientWithoutCertificateOrProtocolIsRefused) {
  start();
  // Once the tunnel is gone nothing more can come: a short wait suffices.
  SidebandClient::Settings noCert;
  noCert.sendCertificate = false;
  noCert.wait = 500ms;
  SidebandClient::Settings noAlpn = noCert;
  noAlpn.sendCertificate = true;
  noAlpn.offerAlpn = false;
  for (const auto& s : {noCert, noAlpn}) {
    auto c = std::make_unique<SidebandClient>(
        randomID(), "c", admin_,
        [this](const protocol::Message& m) {
          link_->Handle(m);
          return base::ok();
        },
        s);
    router_.add(*c);
    [[maybe_unused]] const base::Status hs = c->handshake();
    ASSERT_TRUE(waitPeers(*link_, 0));
    EXPECT_FALSE(c->next());
    router_.remove(*c);
  }
}

TEST_F(SidebandTest, NewerPeerOfTheSameResourceReplacesTheOlder) {
  start();
  SidebandClient& first = connect(alice_);
  SidebandClient& second = connect(alice_);
  EXPECT_EQ(first.generation, "1");
  EXPECT_EQ(second.generation, "2");
  auto replaced = first.next();
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(replaced->Op, "replaced");
  EXPECT_EQ(replaced->Generation, "1");
  ASSERT_TRUE(waitPeers(*link_, 1));
  auto r = second.call(second.request("ping"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Error.empty());
}

TEST_F(SidebandTest, SilentPeerIsRevokedAtTheNextTick) {
  start();
  SidebandClient& quiet = connect(alice_);
  SidebandClient& talker = connect(bob_);
  advance(4s);
  ASSERT_TRUE(talker.call(talker.request("ping")));
  advance(3s);  // alice silent for 7 s, bob for 3 s
  auto f = quiet.next();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Op, "revoked");
  EXPECT_EQ(f->Generation, quiet.generation);
  ASSERT_TRUE(waitPeers(*link_, 1));
  auto r = talker.call(talker.request("ping"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Error.empty());
}

TEST_F(SidebandTest, UnreadableFrameOrReadLimitEndsTheTunnel) {
  opts_.readLimit = 300ms;
  start();
  SidebandClient& bad = connect(alice_);
  ASSERT_TRUE(bad.sendRaw("{\"op\":\"ping\",\"op\":\"ping\"}\n"));
  ASSERT_TRUE(waitPeers(*link_, 0));
  connect(bob_);
  ASSERT_TRUE(waitPeers(*link_, 0)) << "a silent tunnel outlived the read limit";
}

TEST_F(SidebandTest, ReadLimitCountsFromTheLastFrame) {
  // Only the tunnels' clock moves: the service's (silence, leases) stands
  // still, so the read limit alone decides.
  opts_.tunnelNow = useTunnelClock();
  start();
  SidebandClient& c = connect(alice_);
  // A frame every 7 s, three times over: 21 s, more than twice the limit.
  for (int i = 0; i < 3; ++i) {
    advanceTunnels(7s);
    auto r = c.call(c.request("ping"));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    EXPECT_TRUE(r->Error.empty()) << r->Error;
    EXPECT_EQ(link_->peers(), 1u);
  }
  advanceTunnels(8s);
  ASSERT_TRUE(waitPeers(*link_, 0)) << "a silent tunnel outlived the read limit";
}

TEST_F(SidebandTest, LinkDropsMessagesItCannotUse) {
  opts_.handshakeLimit = 60s;
  start();
  auto msg = [](std::string sid, std::string controller, std::string data) {
    return protocol::Message{{"type", "cr1_tls"},
                             {"sid", std::move(sid)},
                             {"controller_id", std::move(controller)},
                             {"data", std::move(data)}};
  };
  const std::string one = base::base64Encode("x");
  EXPECT_FALSE(link_->Handle(protocol::Message{{"type", "hello"}}));
  EXPECT_TRUE(link_->Handle(msg(std::string(31, 'a'), "c", one)));
  EXPECT_TRUE(link_->Handle(msg(std::string(32, 'a') + "!", "c", one)));
  EXPECT_TRUE(link_->Handle(msg(std::string(32, 'a'), "", one)));
  EXPECT_EQ(link_->peers(), 0u);
  // 32 tunnels waiting for their handshakes; the 33rd is dropped.
  std::vector<std::string> sids;
  for (int i = 0; i < 32; ++i) {
    sids.push_back(randomID());
    EXPECT_TRUE(link_->Handle(msg(sids.back(), "c", one)));
  }
  EXPECT_EQ(link_->peers(), 32u);
  EXPECT_TRUE(link_->Handle(msg(randomID(), "c", one)));
  EXPECT_EQ(link_->peers(), 32u);
  // Another controller on an open tunnel is ignored; bad data ends it.
  EXPECT_TRUE(link_->Handle(msg(sids[0], "intruder", "not base64")));
  EXPECT_EQ(link_->peers(), 32u);
  EXPECT_TRUE(link_->Handle(msg(sids[0], "c", "")));
  ASSERT_TRUE(waitPeers(*link_, 31));
  link_->Close();
  EXPECT_EQ(link_->peers(), 0u);
  EXPECT_TRUE(link_->Handle(msg(randomID(), "c", one)));
  EXPECT_EQ(link_->peers(), 0u);
}

}  // namespace
}  // namespace corvane::resourcesideband
