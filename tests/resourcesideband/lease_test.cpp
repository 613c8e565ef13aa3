// Input leases and resize ownership: requests, grants and denials, expiry
// and renewal, typing under the lease, input dropped once the lease moved,
// resizing with its own right.
#include "fixture.h"

namespace corvane::resourcesideband {
namespace {

class LeaseTest : public SidebandTest {
 protected:
  void SetUp() override {
    SidebandTest::SetUp();
    start();
    admin = &connect(admin_);
    alice = &connect(alice_);
    bob = &connect(bob_);
    inc = create(*admin);
    term = terminal(0);
    ASSERT_NE(term, nullptr);
  }

  base::Result<Frame> op(SidebandClient& c, std::string name,
                         const std::function<void(Frame&)>& edit = {}) {
    Frame f = c.request(std::move(name), inc);
    if (edit) edit(f);
    return c.call(f);
  }
  base::Result<Frame> type(SidebandClient& c, std::string epoch, std::string_view text) {
    return op(c, "input", [&](Frame& f) {
      f.Epoch = std::move(epoch);
      f.Data = base::base64Encode(text);
    });
  }
  // The next "state" frame c receives.
  Frame nextState(SidebandClient& c) {
    auto s = c.nextOp("state");
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : Frame{};
  }

  SidebandClient* admin = nullptr;
  SidebandClient* alice = nullptr;
  SidebandClient* bob = nullptr;
  std::string inc;
  std::shared_ptr<FakeTerminal> term;
};

TEST_F(LeaseTest, RequestGrantAndStaleEpoch) {
  auto notReady = op(*alice, "lease_request");
  ASSERT_TRUE(notReady);
  EXPECT_EQ(notReady->Error, "not_synchronized");
  joinAndSync(*alice, inc);
  joinAndSync(*bob, inc);

  auto a = op(*alice, "lease_request");
  ASSERT_TRUE(a && a->Error.empty()) << (a ? a->Error : "");
  EXPECT_EQ(a->Epoch, "2");
  EXPECT_EQ(a->Owner, "alice");
  const Frame st = nextState(*bob);
  EXPECT_EQ(st.Owner, "alice");
  EXPECT_EQ(st.Epoch, "2");
  auto b = op(*bob, "lease_request");
  ASSERT_TRUE(b && b->Error.empty());
  EXPECT_EQ(b->State, "pending");
  EXPECT_EQ(b->Owner, "alice");
  EXPECT_EQ(b->Epoch, "2");

  struct Case {
    SidebandClient* c;
    std::string op;
    std::string target;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{bob, "lease_release", "", "not_writer"},
                                         {bob, "lease_grant", "bob", "forbidden"},
                                         {alice, "lease_grant", "carol", "no_request"},
                                         {alice, "resize_grant", "alice", "forbidden"}}) {
    auto r = op(*c.c, c.op, [&](Frame& f) { f.Target = c.target; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Error, c.want) << c.op << " " << c.target;
  }
  // Earlier "state" frames were queued before these results: drop them.
  std::erase_if(alice->kept(), [](const Frame& f) { return f.Op == "state"; });
  auto g = op(*alice, "lease_grant", [](Frame& f) { f.Target = "bob"; });
  ASSERT_TRUE(g && g->Error.empty()) << (g ? g->Error : "");
  EXPECT_EQ(nextState(*alice).Owner, "bob");
  auto stale = type(*alice, "2", "ls\n");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Error, "stale_lease");
  auto wrong = type(*bob, "2", "ls\n");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Error, "stale_lease");
  auto typed = type(*bob, "3", "ls\n");
  ASSERT_TRUE(typed && typed->Error.empty()) << (typed ? typed->Error : "");
  EXPECT_TRUE(term->waitInput("ls\n"));

  for (const auto& [data, name] : std::vector<std::pair<std::string, std::string>>{
           {"", "empty"}, {std::string(kMaxChunk + 1, 'x'), "16,385 bytes"}}) {
    auto bad = op(*bob, "input", [&](Frame& f) {
      f.Epoch = "3";
      f.Data = base::base64Encode(data);
    });
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->Error, "invalid_input") << name;
  }
  auto denyNothing = op(*admin, "lease_deny", [](Frame& f) { f.Target = "alice"; });
  ASSERT_TRUE(denyNothing);
  EXPECT_EQ(denyNothing->Error, "no_request");
}

TEST_F(LeaseTest, GrantToAPeerThatIsNotReadyUsesUpTheRequest) {
  joinAndSync(*alice, inc);
  joinAndSync(*bob, inc);
  ASSERT_TRUE(op(*alice, "lease_request"));
  auto pending = op(*bob, "lease_request");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->State, "pending");
  // bob comes back on a new tunnel and has not joined there.
  SidebandClient& bob2 = connect(bob_);
  (void)bob2;
  auto g = op(*admin, "lease_grant", [](Frame& f) { f.Target = "bob"; });
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Error, "target_not_synchronized");
  auto again = op(*admin, "lease_grant", [](Frame& f) { f.Target = "bob"; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Error, "no_request");
}

TEST_F(LeaseTest, LeaseEndsWithoutRenewalAndPingRenewsIt) {
  joinAndSync(*alice, inc);
  joinAndSync(*admin, inc);
  ASSERT_TRUE(op(*alice, "lease_request"));
  ASSERT_EQ(nextState(*admin).Owner, "alice");
  // A ping renews: 4 s, ping, 4 s more is 8 s after taking it.
  advance(4s);
  ASSERT_TRUE(alice->call(alice->request("ping")));
  ASSERT_TRUE(admin->call(admin->request("list")));
  advance(4s);
  auto typed = type(*alice, "2", "a");
  ASSERT_TRUE(typed);
  EXPECT_TRUE(typed->Error.empty()) << typed->Error;
  ASSERT_TRUE(admin->call(admin->request("list")));
  // Then 3 s without renewal: the lease ends at the next tick.
  advance(3s);
  const Frame st = nextState(*admin);
  EXPECT_EQ(st.Owner, "");
  EXPECT_EQ(st.Epoch, "3");
  auto late = type(*alice, "2", "b");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Error, "stale_lease");
}

TEST_F(LeaseTest, InputAcceptedUnderTheLeaseIsDroppedOnceItMoved) {
  joinAndSync(*alice, inc);
  ASSERT_TRUE(op(*alice, "lease_request"));
  term->shutGate();
  auto one = type(*alice, "2", "one");
  ASSERT_TRUE(one && one->Error.empty());
  ASSERT_TRUE(testsupport::waitUntil([&] { return term->waitingAtGate(); }));
  auto two = type(*alice, "2", "two");
  ASSERT_TRUE(two && two->Error.empty()) << "accepted while the lease holds";
  auto released = op(*alice, "lease_release");
  ASSERT_TRUE(released && released->Error.empty());
  term->openGate();
  auto retaken = op(*alice, "lease_request");
  ASSERT_TRUE(retaken && retaken->Error.empty());
  EXPECT_EQ(retaken->Epoch, "4");
  auto three = type(*alice, "4", "three");
  ASSERT_TRUE(three && three->Error.empty());
  ASSERT_TRUE(term->waitInput("three"));
  EXPECT_EQ(term->input(), "onethree");
}

TEST_F(LeaseTest, ResizeNeedsTheLeaseAndTheResizeRight) {
  joinAndSync(*alice, inc);
  joinAndSync(*admin, inc);
  ASSERT_TRUE(op(*alice, "lease_request"));
  auto resize = [&](std::int64_t cols, std::int64_t rows) {
    return op(*alice, "resize", [&](Frame& f) {
      f.Epoch = "2";
      f.Cols = cols;
      f.Rows = rows;
    });
  };
  auto forbidden = resize(120, 40);
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->Error, "resize_forbidden");
  auto grant = op(*admin, "resize_grant", [](Frame& f) { f.Target = "alice"; });
  ASSERT_TRUE(grant && grant->Error.empty());
  auto bad = resize(0, 40);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Error, "invalid_size");
  auto ok = resize(120, 40);
  ASSERT_TRUE(ok && ok->Error.empty()) << (ok ? ok->Error : "");
  EXPECT_EQ(term->size(), std::make_pair(120, 40));
  for (SidebandClient* c : {alice, admin}) {
    auto grid = c->nextOp("grid");
    ASSERT_TRUE(grid) << grid.error().text();
    EXPECT_EQ(grid->Seq, "1");
    EXPECT_EQ(grid->Cols, 120);
    EXPECT_EQ(grid->Rows, 40);
  }
  // A join from the start reports the size at creation; "grid" the change.
  Frame j = bob->request("join", inc);
  j.Cursor = "0";
  auto joined = bob->call(j);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Cols, 80);
  EXPECT_EQ(joined->Rows, 24);
}

TEST_F(LeaseTest, LeavingOrBeingReplacedGivesTheLeaseUp) {
  joinAndSync(*alice, inc);
  joinAndSync(*admin, inc);
  ASSERT_TRUE(op(*alice, "lease_request"));
  ASSERT_EQ(nextState(*admin).Owner, "alice");
  auto left = op(*alice, "leave");
  ASSERT_TRUE(left && left->Error.empty());
  const Frame st = nextState(*admin);
  EXPECT_EQ(st.Owner, "");
  EXPECT_EQ(st.Epoch, "3");
  // A holder replaced by its own new tunnel loses the lease without "state".
  joinAndSync(*alice, inc);
  auto taken = op(*alice, "lease_request");
  ASSERT_TRUE(taken && taken->Error.empty());
  EXPECT_EQ(taken->Epoch, "4");
  ASSERT_EQ(nextState(*admin).Owner, "alice");
  connect(alice_);
  auto list = admin->call(admin->request("list"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Sessions.size(), 1u);
  EXPECT_EQ(list->Sessions[0].Owner, "");
  EXPECT_EQ(list->Sessions[0].Epoch, "5");
}

}  // namespace
}  // namespace corvane::resourcesideband
