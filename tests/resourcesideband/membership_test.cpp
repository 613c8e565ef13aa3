// The checks every request passes and the membership operations: invite,
// enrol, revoke, with the store written after each.
#include "fixture.h"

namespace corvane::resourcesideband {
namespace {

bool waitPeers(Link& link, std::size_t n) {
  return testsupport::waitUntil([&] { return link.peers() == n; });
}

TEST_F(SidebandTest, RequestErrors) {
  start();
  SidebandClient& admin = connect(admin_);
  SidebandClient& alice = connect(alice_);
  const std::string inc = create(admin);
  struct Case {
    std::string name;
    SidebandClient* c;
    std::function<void(Frame&)> edit;
    std::string want;
  };
  const auto ms = [&](std::int64_t ahead) { return std::to_string(unixMillis(now()) + ahead); };
  const std::vector<Case> cases = {
      {"bad id", &alice, [](Frame& f) { f.ID = "a b"; }, "stale_generation"},
      {"id of 65 characters", &alice, [](Frame& f) { f.ID = std::string(65, 'i'); },
       "stale_generation"},
      {"wrong generation", &alice, [](Frame& f) { f.Generation = "99"; }, "stale_generation"},
      {"no generation", &alice, [](Frame& f) { f.Generation.clear(); }, "stale_generation"},
      {"no deadline", &alice, [](Frame& f) { f.Deadline.clear(); }, "deadline"},
      {"deadline 11 s ahead", &alice, [&](Frame& f) { f.Deadline = ms(11000); }, "deadline"},
      {"deadline passed", &alice, [&](Frame& f) { f.Deadline = ms(-1000); }, "deadline"},
      {"invite by a member", &alice, [](Frame& f) { f.Op = "invite", f.Target = "carol"; },
       "forbidden"},
      {"revoke by a member", &alice, [](Frame& f) { f.Op = "revoke", f.Target = "bob"; },
       "forbidden"},
      {"revoke of oneself", &admin, [](Frame& f) { f.Op = "revoke", f.Target = "admin"; },
       "forbidden"},
      {"create by a member", &alice, [&](Frame& f) { f.Op = "create", f.CWD = cwd_; },
       "forbidden"},
      {"invite of a live member", &admin, [](Frame& f) { f.Op = "invite", f.Target = "bob"; },
       "resource_exists"},
      {"invite of a bad name", &admin, [](Frame& f) { f.Op = "invite", f.Target = "a b"; },
       "invalid_identity"},
      {"terminal operation without terminal", &alice, [](Frame& f) { f.Op = "join"; },
       "incarnation_lost"},
      {"terminal of another group", &alice,
       [](Frame& f) { f.Op = "join", f.Incarnation = std::string(32, '0'); },
       "incarnation_lost"},
      {"unknown operation", &alice, [&](Frame& f) { f.Op = "frobnicate", f.Incarnation = inc; },
       "unsupported_operation"},
      {"unknown operation without terminal", &alice, [](Frame& f) { f.Op = "frobnicate"; },
       "incarnation_lost"},
      {"close by a member", &alice, [&](Frame& f) { f.Op = "close", f.Incarnation = inc; },
       "forbidden"},
      {"create of size 0", &admin, [&](Frame& f) { f.Op = "create", f.CWD = cwd_, f.Rows = 5; },
       "invalid_size"},
      {"create of 1001 columns", &admin,
       [&](Frame& f) { f.Op = "create", f.CWD = cwd_, f.Cols = 1001, f.Rows = 5; },
       "invalid_size"},
  };
  for (const Case& c : cases) {
    Frame f = c.c->request("ping");
    c.edit(f);
    auto r = c.c->call(f);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Error, c.want) << c.name;
    EXPECT_EQ(r->Action, f.Op) << c.name;
  }
}

TEST_F(SidebandTest, InvitationEnrolsOnceAndOnlyEnrols) {
  start();
  SidebandClient& admin = connect(admin_);
  Frame inv = admin.request("invite");
  inv.Target = "carol";
  auto r = admin.call(inv);
  ASSERT_TRUE(r && r->Error.empty()) << (r ? r->Error : r.error().text());
  ASSERT_TRUE(r->Credential.has_value());
  const Credential invitation = *r->Credential;
  EXPECT_TRUE(invitation.Invitation);
  EXPECT_EQ(invitation.Resource, "carol");
  EXPECT_EQ(invitation.Group, "ops");
  EXPECT_EQ(invitation.CA, store_.CA);
  {
    auto written = loadStore(path_, kAgent);
    ASSERT_TRUE(written);
    const member& m = written->Members.at(fingerprint(invitation.Certificate));
    EXPECT_TRUE(m.Invitation);
    const auto left = m.Expires.toTimePoint() - SystemClock::now();
    EXPECT_GT(left, 290s);
    EXPECT_LE(left, 300s);
  }

  SidebandClient& carol = connect(invitation);
  auto list = carol.call(carol.request("list"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Error, "enrollment_required");
  auto enrolled = carol.call(carol.request("enroll"));
  ASSERT_TRUE(enrolled && enrolled->Error.empty()) << (enrolled ? enrolled->Error : "");
  ASSERT_TRUE(enrolled->Credential.has_value());
  const Credential full = *enrolled->Credential;
  EXPECT_FALSE(full.Invitation);
  EXPECT_EQ(full.Resource, "carol");
  auto written = loadStore(path_, kAgent);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->Members.at(fingerprint(invitation.Certificate)).Revoked);
  const member& m = written->Members.at(fingerprint(full.Certificate));
  EXPECT_FALSE(m.Invitation || m.Admin || m.Revoked);
  const auto year = m.Expires.toTimePoint() - SystemClock::now();
  EXPECT_GT(year, std::chrono::hours(24 * 364));
  EXPECT_LT(year, std::chrono::hours(24 * 367));

  // The invitation is used up; the new certificate is a member.
  const std::size_t before = link_->peers();
  open(invitation);
  ASSERT_TRUE(waitPeers(*link_, before));
  SidebandClient& again = connect(full);
  auto ping = again.call(again.request("ping"));
  ASSERT_TRUE(ping && ping->Error.empty());
}

TEST_F(SidebandTest, InviteAgainAfterTheInvitationExpired) {
  start();
  SidebandClient& admin = connect(admin_);
  Frame inv = admin.request("invite");
  inv.Target = "dave";
  ASSERT_TRUE(admin.call(inv));
  advance(301s);
  SidebandClient& fresh = connect(admin_);
  Frame again = fresh.request("invite");
  again.Target = "dave";
  auto r = fresh.call(again);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Error.empty()) << r->Error;
}

TEST_F(SidebandTest, RevokedControllerIsClosedAndNotAdmittedAgain) {
  start();
  SidebandClient& admin = connect(admin_);
  SidebandClient& bob = connect(bob_);
  Frame rev = admin.request("revoke");
  rev.Target = "bob";
  auto r = admin.call(rev);
  ASSERT_TRUE(r && r->Error.empty()) << (r ? r->Error : r.error().text());
  auto f = bob.next();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Op, "revoked");
  EXPECT_EQ(f->Generation, bob.generation);
  ASSERT_TRUE(waitPeers(*link_, 1));
  auto written = loadStore(path_, kAgent);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->Members.at(fingerprint(bob_.Certificate)).Revoked);
  open(bob_);
  ASSERT_TRUE(waitPeers(*link_, 1));
}

TEST_F(SidebandTest, FailedStoreWriteIsReportedAndUndone) {
  start();
  SidebandClient& admin = connect(admin_);
  SidebandClient& bob = connect(bob_);
  // The store's name now holds a directory: every rewrite fails.
  std::filesystem::remove(path_);
  testsupport::writeFile(std::filesystem::path(path_) / "x", "x");
  Frame inv = admin.request("invite");
  inv.Target = "erin";
  auto r = admin.call(inv);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "persistence_error");
  EXPECT_FALSE(r->Credential.has_value());
  // The revocation stays in force although it could not be written.
  Frame rev = admin.request("revoke");
  rev.Target = "bob";
  auto rr = admin.call(rev);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->Error, "persistence_error");
  auto f = bob.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Op, "revoked");
  // The failed invitation was revoked, so "erin" is free to invite again.
  std::filesystem::remove_all(path_);
  Frame inv2 = admin.request("invite");
  inv2.Target = "erin";
  auto r2 = admin.call(inv2);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->Error.empty()) << r2->Error;
}

TEST_F(SidebandTest, InvitationsStopAt256Members) {
  for (int i = static_cast<int>(store_.Members.size()); i < 256; ++i) {
    issue("filler", "m" + std::to_string(i), false);
  }
  start();
  SidebandClient& admin = connect(admin_);
  Frame inv = admin.request("invite");
  inv.Target = "carol";
  auto r = admin.call(inv);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "credential_limit");
}

TEST_F(SidebandTest, IssuingFailuresAreReported) {
  auto inv = store_.issue("ops", "carol", false, true, SystemClock::now() + 1h);
  ASSERT_TRUE(inv);
  // An authority key that no longer reads: nothing can be signed.
  store_.CAKey = base::Bytes{1, 2, 3};
  start();
  SidebandClient& admin = connect(admin_);
  Frame f = admin.request("invite");
  f.Target = "dave";
  auto r = admin.call(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "invalid_identity");
  SidebandClient& carol = connect(*inv);
  auto e = carol.call(carol.request("enroll"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error, "credential_error");
  // The invitation was used up all the same.
  const std::size_t before = link_->peers();
  open(*inv);
  ASSERT_TRUE(waitPeers(*link_, before));
}

}  // namespace
}  // namespace corvane::resourcesideband
