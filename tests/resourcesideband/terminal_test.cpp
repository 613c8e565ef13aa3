// Shared terminals: creation and its repetition, ordered output with at most
// 16 frames unacknowledged, the barrier and "sync", gaps on eviction and on
// consumer time-out, exit, close and listing.
#include "fixture.h"

namespace corvane::resourcesideband {
namespace {

class TerminalTest : public SidebandTest {
 protected:
  // Emits n output batches of bytes each (16,384 at most: one frame each)
  // and waits until they are in the history.
  void emitFrames(SidebandClient& c, FakeTerminal& term, const std::string& inc, std::uint64_t n,
                  std::size_t bytes = pty::kOutputBuffer) {
    if (bytes == pty::kOutputBuffer) {
      // At least n frames: a slow reader may end a batch before it is full.
      const std::uint64_t want = seqOf(c, inc) + n;
      term.emit(std::string(n * bytes, 'o'));
      ASSERT_TRUE(testsupport::waitUntil([&] { return seqOf(c, inc) >= want; }));
      return;
    }
    // Smaller batches would be joined into one: one at a time.
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t want = seqOf(c, inc) + 1;
      term.emit(std::string(bytes, 'o'));
      ASSERT_TRUE(testsupport::waitUntil([&] { return seqOf(c, inc) >= want; }));
    }
  }
};

TEST_F(TerminalTest, CreateIsAnsweredOnceForOneRequest) {
  start();
  SidebandClient& admin = connect(admin_);
  Frame f = admin.request("create");
  f.CWD = cwd_;
  f.Cols = 100;
  f.Rows = 30;
  auto r = admin.call(f);
  ASSERT_TRUE(r && r->Error.empty()) << (r ? r->Error : r.error().text());
  EXPECT_EQ(r->Action, "create");
  EXPECT_EQ(r->Incarnation.size(), 32u);
  EXPECT_EQ(r->State, "running");
  EXPECT_EQ(r->CWD, cwd_);
  EXPECT_EQ(r->Cols, 100);
  EXPECT_EQ(r->Rows, 30);
  EXPECT_EQ(r->Seq, "0");
  EXPECT_EQ(r->Epoch, "1");
  auto again = admin.call(f);
  ASSERT_TRUE(again);
  EXPECT_EQ(*encodeFrame(*again), *encodeFrame(*r)) << "the same answer, byte for byte";
  Frame other = f;
  other.CWD = (dir_.path() / "sub").string();
  std::filesystem::create_directory(other.CWD);
  auto conflict = admin.call(other);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->Error, "request_conflict");
  // The manager's own refusal comes back as it is.
  Frame busy = admin.request("create");
  busy.CWD = cwd_;
  busy.Cols = busy.Rows = 10;
  auto occupied = admin.call(busy);
  ASSERT_TRUE(occupied);
  EXPECT_EQ(occupied->Error, "cwd_occupied");
  auto list = admin.call(admin.request("list"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Sessions.size(), 1u);
  EXPECT_EQ(list->Sessions[0].Op, "");
  EXPECT_EQ(list->Sessions[0].Incarnation, r->Incarnation);
  // Another group sees none of it.
  SidebandClient& stranger = connect(stranger_);
  auto theirs = stranger.call(stranger.request("list"));
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->Sessions.empty());
}

TEST_F(TerminalTest, JoinDeliversSixteenThenWaitsForAcknowledgements) {
  start();
  SidebandClient& admin = connect(admin_);
  SidebandClient& alice = connect(alice_);
  const std::string inc = create(admin, 100, 30);
  auto term = terminal(0);
  ASSERT_NE(term, nullptr);
  emitFrames(admin, *term, inc, 10, 100);
  emitFrames(admin, *term, inc, 10, 100);

  Frame j = alice.request("join", inc);
  j.Cursor = "0";
  auto r = alice.call(j);
  ASSERT_TRUE(r && r->Error.empty()) << (r ? r->Error : r.error().text());
  EXPECT_EQ(r->Cursor, "0");
  EXPECT_EQ(r->Seq, "20");
  EXPECT_EQ(r->Cols, 100);
  for (std::uint64_t i = 1; i <= 16; ++i) {
    auto f = alice.next();
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->Op, "output");
    EXPECT_EQ(f->Seq, std::to_string(i));
    EXPECT_EQ(*decodeBase64(f->Data), base::Bytes(100, 'o'));
  }
  // Anything queued before this answer would arrive before it.
  auto ping = alice.call(alice.request("ping"));
  ASSERT_TRUE(ping);
  EXPECT_TRUE(alice.kept().empty()) << "a 17th frame went out unacknowledged";

  Frame early = alice.request("sync", inc);
  early.Cursor = "16";
  auto e = alice.call(early);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error, "barrier_required");
  Frame ack = alice.request("ack", inc);
  ack.Cursor = "16";
  ASSERT_TRUE(alice.send(ack));
  for (std::uint64_t i = 17; i <= 20; ++i) {
    auto f = alice.nextOp("output");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Seq, std::to_string(i));
  }
  auto barrier = alice.nextOp("barrier");
  ASSERT_TRUE(barrier);
  EXPECT_EQ(barrier->Seq, "20");
  EXPECT_EQ(barrier->Cols, 100);
  EXPECT_EQ(barrier->Rows, 30);
  struct Case {
    std::string op;
    std::string cursor;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"sync", "19", "barrier_required"},
                                         {"ack", "21", "invalid_cursor"},
                                         {"ack", "15", "invalid_cursor"},
                                         {"ack", "", "invalid_cursor"},
                                         {"sync", "20", ""},
                                         {"join", "0", "already_joined"}}) {
    Frame f = alice.request(c.op, inc);
    f.Cursor = c.cursor;
    auto res = alice.call(f);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Error, c.want) << c.op << " " << c.cursor;
  }
  Frame notJoined = admin.request("ack", inc);
  notJoined.Cursor = "0";
  auto nj = admin.call(notJoined);
  ASSERT_TRUE(nj);
  EXPECT_EQ(nj->Error, "not_joined");
  Frame beyond = admin.request("join", inc);
  beyond.Cursor = "21";
  auto b = admin.call(beyond);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Error, "invalid_cursor");
}

TEST_F(TerminalTest, EvictionGivesGapsAndLimitsJoins) {
  start();
  SidebandClient& admin = connect(admin_);
  SidebandClient& alice = connect(alice_);
  const std::string inc = create(admin);
  auto term = terminal(0);
  ASSERT_NE(term, nullptr);
  // alice joins and then never acknowledges.
  Frame j = alice.request("join", inc);
  j.Cursor = "0";
  ASSERT_TRUE(alice.call(j));
  // 4 MiB of history holds 190 full frames: 240 or more evict the first ones.
  for (int i = 0; i < 12; ++i) emitFrames(admin, *term, inc, 20);
  auto g = alice.nextOp("gap");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->Error, "history_evicted");
  EXPECT_EQ(g->Incarnation, inc);
  Frame fromStart = admin.request("join", inc);
  fromStart.Cursor = "0";
  auto gap = admin.call(fromStart);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->Error, "history_gap");
  // The retained history can still be joined.
  const std::uint64_t seq = seqOf(admin, inc);
  Frame recent = admin.request("join", inc);
  recent.Cursor = std::to_string(seq - 10);
  auto ok = admin.call(recent);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Error.empty()) << ok->Error;
  auto first = admin.nextOp("output");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Seq, std::to_string(seq - 9));
}

TEST_F(TerminalTest, ConsumerThatStopsAcknowledgingGetsAGap) {
  start();
  SidebandClient& admin = connect(admin_);
  SidebandClient& alice = connect(alice_);
  const std::string inc = create(admin);
  auto term = terminal(0);
  ASSERT_NE(term, nullptr);
  emitFrames(admin, *term, inc, 1, 10);
  Frame j = alice.request("join", inc);
  j.Cursor = "0";
  ASSERT_TRUE(alice.call(j));
  ASSERT_TRUE(alice.nextOp("output"));
  // Both stay in touch; alice's acknowledgement is what is missing.
  advance(4s);
  ASSERT_TRUE(alice.call(alice.request("ping")));
  ASSERT_TRUE(admin.call(admin.request("ping")));
  advance(3s);
  auto g = alice.nextOp("gap");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->Error, "consumer_timeout");
}

TEST_F(TerminalTest, ExitEndsTheTerminalWhichStaysListed) {
  start();
  SidebandClient& admin = connect(admin_);
  SidebandClient& alice = connect(alice_);
  const std::string first = create(admin);
  joinAndSync(alice, first);
  auto term = terminal(0);
  term->exit(0);
  auto exit0 = alice.nextOp("exit");
  ASSERT_TRUE(exit0) << exit0.error().text();
  EXPECT_EQ(exit0->Code, 0);
  EXPECT_EQ(*encodeFrame(*exit0),
            R"({"op":"exit","incarnation":")" + first + R"(","seq":"1"})");
  term->emit("late");
  // A second terminal closed by the administrator reports the shell's code.
  std::filesystem::create_directory(dir_.path() / "second");
  Frame f = admin.request("create");
  f.CWD = (dir_.path() / "second").string();
  f.Cols = 80;
  f.Rows = 24;
  auto second = admin.call(f);
  ASSERT_TRUE(second && second->Error.empty()) << (second ? second->Error : "");
  joinAndSync(alice, second->Incarnation);
  auto c = admin.call(admin.request("close", second->Incarnation));
  ASSERT_TRUE(c && c->Error.empty()) << (c ? c->Error : "");
  auto killed = alice.nextOp("exit");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->Code, 137);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    auto again = admin.call(admin.request("close", second->Incarnation));
    return again && again->Error == "session_lost";
  }));
  auto list = admin.call(admin.request("list"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Sessions.size(), 2u);
  EXPECT_LT(list->Sessions[0].Incarnation, list->Sessions[1].Incarnation);
  for (const Frame& s : list->Sessions) {
    EXPECT_EQ(s.State, "exited");
    EXPECT_EQ(s.Seq, "1") << "output after the exit is ignored";
  }
}

TEST_F(TerminalTest, DirectoryKeepsExitedTerminalsUpToSixtyFour) {
  start();
  SidebandClient& admin = connect(admin_);
  for (int i = 0; i < 64; ++i) {
    const auto dir = dir_.path() / ("t" + std::to_string(i));
    std::filesystem::create_directory(dir);
    Frame f = admin.request("create");
    f.CWD = dir.string();
    f.Cols = 80;
    f.Rows = 24;
    auto r = admin.call(f);
    ASSERT_TRUE(r && r->Error.empty()) << i << ": " << (r ? r->Error : r.error().text());
    // The shell ends and leaves the terminal manager's 8 places free.
    terminal(static_cast<std::size_t>(i))->exit(0);
    ASSERT_TRUE(testsupport::waitUntil([&] {
      auto c = admin.call(admin.request("close", r->Incarnation));
      return c && c->Error == "session_lost";
    }));
  }
  Frame f = admin.request("create");
  f.CWD = cwd_;
  f.Cols = 80;
  f.Rows = 24;
  auto r = admin.call(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "session_directory_limit");
}

}  // namespace
}  // namespace corvane::resourcesideband
