// The sideband mode through the real supervisor and the test relay: the
// capability in "hello", plain terminal commands refused, a start that
// cannot load its store, and shared terminals driven by real TLS clients
// over "cr1_tls" tunnels, with a real shell, across a reconnect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include "resourcesideband/identity.h"
#include "support/runner.h"
#include "support/sideband.h"
#include "support/wait.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
namespace rs = resourcesideband;
using protocol::Message;
using testsupport::SidebandClient;

// Reads the agent's control stream on a task of its own: "cr1_tls" messages
// go to their clients, every other message is kept for the test.
class Demux {
 public:
  explicit Demux(testrelay::AgentSession& s) : s_(s) {
    thread_ = std::jthread([this] {
      for (;;) {
        auto m = s_.receive(stop_);
        if (!m) return;
        if (router.route(*m)) continue;
        std::lock_guard lock(mu_);
        others_.push_back(std::move(*m));
        cv_.notify_all();
      }
    });
  }
  ~Demux() {
    stop_.cancel();
    thread_.join();
  }
  Demux(const Demux&) = delete;
  Demux& operator=(const Demux&) = delete;

  // The next kept message of this type (waiting up to 10 s).
  std::optional<Message> next(std::string_view type) {
    std::unique_lock lock(mu_);
    std::optional<Message> found;
    cv_.wait_for(lock, 10s, [&] {
      for (auto it = others_.begin(); it != others_.end(); ++it) {
        if (protocol::textMember(*it, "type") == type) {
          found = std::move(*it);
          others_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  testsupport::SidebandRouter router;

 private:
  testrelay::AgentSession& s_;
  base::Context stop_ = base::Context::background().withCancel();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> others_;
  std::jthread thread_;
};

class SidebandAgentTest : public testsupport::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    ::setenv("SHELL", "/bin/sh", 1);
    auto store = rs::provision(cfg_.MachineID, std::chrono::system_clock::now() + 24h);
    ASSERT_TRUE(store) << store.error().text();
    auto a = store->issue("ops", "admin", true, false, std::chrono::system_clock::now() + 24h);
    auto b = store->issue("ops", "alice", false, false, std::chrono::system_clock::now() + 24h);
    ASSERT_TRUE(a && b);
    admin_ = *a;
    alice_ = *b;
    cfg_.ResourceStore = (dir_.path() / "private" / "store.json").string();
    ASSERT_TRUE(rs::WritePrivate(cfg_.ResourceStore, *store));
    std::filesystem::create_directory(dir_.path() / "work");
  }

  // A client over a new tunnel through the relay, welcomed.
  SidebandClient& connect(testrelay::AgentSession& s, Demux& d, const rs::Credential& cred) {
    auto c = std::make_unique<SidebandClient>(
        rs::randomID(), "controller-" + cred.Resource, cred,
        [&s](const Message& m) { return s.send(m); });
    d.router.add(*c);
    clients_.push_back(std::move(c));
    SidebandClient& client = *clients_.back();
    EXPECT_TRUE(client.handshake());
    auto w = client.next();
    EXPECT_TRUE(w && w->Op == "welcome") << (w ? w->Op : w.error().text());
    if (w) client.generation = w->Generation;
    return client;
  }

  // Reads frames, acknowledging output, until the decoded output holds
  // needle; then confirms the barrier when one came.
  bool readOutputUntil(SidebandClient& c, const std::string& inc, std::string_view needle) {
    std::string out;
    while (out.find(needle) == std::string::npos) {
      auto f = c.next();
      if (!f) return false;
      if (f->Op != "output") continue;
      auto bytes = rs::decodeBase64(f->Data);
      if (bytes) out.append(bytes->begin(), bytes->end());
      rs::Frame ack = c.request("ack", inc);
      ack.Cursor = f->Seq;
      if (!c.send(ack)) return false;
    }
    return true;
  }

  rs::Credential admin_;
  rs::Credential alice_;
  std::deque<std::unique_ptr<SidebandClient>> clients_;
};

TEST_F(SidebandAgentTest, HelloOffersTheSidebandAndPlainTerminalCommandsAreRefused) {
  start();
  auto s = accept();
  ASSERT_NE(s, nullptr);
  auto hello = s->receiveType(within(10s), "hello");
  ASSERT_TRUE(hello) << hello.error().text();
  const auto* caps = protocol::member(*hello, "capabilities")->asArray();
  ASSERT_NE(caps, nullptr);
  ASSERT_EQ(caps->size(), 7u);
  EXPECT_EQ(*caps->back().asString(), "controller-resource.v1");

  struct Case {
    Message m;
    base::json::Value wantID;
  };
  const std::vector<Case> cases = {
      {Message{{"type", "CREATE_PTY"}}, base::json::Value()},
      {Message{{"type", "INPUT"}, {"pty_id", 3}, {"data", "bHM="}}, base::json::Value(3)},
      {Message{{"type", "EXEC"}, {"pty_id", "x"}}, base::json::Value("x")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s->send(c.m));
    auto err = s->receiveType(within(10s), "PTY_ERROR");
    ASSERT_TRUE(err) << err.error().text();
    EXPECT_EQ(protocol::textMember(*err, "reason"),
              "controller_resource_authentication_required");
    EXPECT_EQ(*protocol::member(*err, "pty_id"), c.wantID);
  }
  // Listing still reaches the terminal manager.
  ASSERT_TRUE(s->send(Message{{"type", "LIST_PTY"}}));
  EXPECT_TRUE(s->receiveType(within(10s), "PTY_LIST"));
}

TEST_F(SidebandAgentTest, StoreThatCannotBeLoadedEndsTheRun) {
  cfg_.ResourceStore = (dir_.path() / "missing.json").string();
  // Run returns by itself, after its first dial: no reconnecting without
  // the shared terminals that were asked for.
  Runner r(cfg_, configPath_, opts_);
  const base::Status st = r.Run(runCtx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), base::kNotExist)) << st.error().text();
}

TEST_F(SidebandAgentTest, SharedTerminalThroughTheRelayOutlivesAReconnect) {
  start();
  std::string inc;
  {
    auto s = acceptHello();
    ASSERT_NE(s, nullptr);
    Demux d(*s);
    SidebandClient& admin = connect(*s, d, admin_);
    SidebandClient& alice = connect(*s, d, alice_);
    rs::Frame create = admin.request("create");
    create.CWD = (dir_.path() / "work").string();
    create.Cols = 80;
    create.Rows = 24;
    auto created = admin.call(create);
    ASSERT_TRUE(created && created->Error.empty()) << (created ? created->Error : "");
    inc = created->Incarnation;

    rs::Frame join = alice.request("join", inc);
    join.Cursor = "0";
    auto joined = alice.call(join);
    ASSERT_TRUE(joined && joined->Error.empty()) << (joined ? joined->Error : "");
    // Everything the shell printed so far, then the barrier.
    std::uint64_t last = 0;
    for (;;) {
      auto f = alice.next();
      ASSERT_TRUE(f) << f.error().text();
      if (f->Op == "barrier") break;
      if (f->Op != "output") continue;
      last = *rs::counter(f->Seq);
      rs::Frame ack = alice.request("ack", inc);
      ack.Cursor = f->Seq;
      ASSERT_TRUE(alice.send(ack));
    }
    rs::Frame sync = alice.request("sync", inc);
    sync.Cursor = std::to_string(last);
    auto synced = alice.call(sync);
    ASSERT_TRUE(synced && synced->Error.empty()) << (synced ? synced->Error : "");
    auto lease = alice.call(alice.request("lease_request", inc));
    ASSERT_TRUE(lease && lease->Error.empty()) << (lease ? lease->Error : "");
    rs::Frame input = alice.request("input", inc);
    input.Epoch = lease->Epoch;
    input.Data = base::base64Encode("echo shared-$((6*7))\n");
    auto typed = alice.call(input);
    ASSERT_TRUE(typed && typed->Error.empty()) << (typed ? typed->Error : "");
    EXPECT_TRUE(readOutputUntil(alice, inc, "shared-42"));
    s->close(protocol::kCodeShutdown, "relay restart");
  }
  // The terminal and the store outlive the connection; admissions count on.
  auto s = acceptHello();
  ASSERT_NE(s, nullptr);
  Demux d(*s);
  SidebandClient& admin = connect(*s, d, admin_);
  EXPECT_EQ(admin.generation, "3");
  auto list = admin.call(admin.request("list"));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->Sessions.size(), 1u);
  EXPECT_EQ(list->Sessions[0].Incarnation, inc);
  EXPECT_EQ(list->Sessions[0].State, "running");
  auto closed = admin.call(admin.request("close", inc));
  ASSERT_TRUE(closed && closed->Error.empty()) << (closed ? closed->Error : "");
}

TEST_F(SidebandAgentTest, BadInputEndsOnlyItsOwnTunnel) {
  start();
  auto s = acceptHello();
  ASSERT_NE(s, nullptr);
  Demux d(*s);
  SidebandClient& admin = connect(*s, d, admin_);
  SidebandClient& alice = connect(*s, d, alice_);
  // A certificate of another authority, sent although the agent asks for
  // its own: the handshake fails and nothing is welcomed.
  auto other = rs::provision("fedcba9876543210", std::chrono::system_clock::now() + 24h);
  ASSERT_TRUE(other);
  auto foreignCred = other->issue("ops", "admin", true, false, std::chrono::system_clock::now() + 24h);
  ASSERT_TRUE(foreignCred);
  foreignCred->CA = admin_.CA;
  testsupport::SidebandSettings forced;
  forced.forceCertificate = true;
  auto foreign = std::make_unique<SidebandClient>(rs::randomID(), "intruder", *foreignCred,
                                                  [&](const Message& m) { return s->send(m); },
                                                  forced);
  d.router.add(*foreign);
  [[maybe_unused]] const base::Status hs = foreign->handshake();
  EXPECT_FALSE(foreign->next()) << "a foreign certificate was welcomed";
  d.router.remove(*foreign);

  // A frame with a repeated member ends alice's tunnel; the rest goes on.
  ASSERT_TRUE(alice.sendRaw("{\"op\":\"ping\",\"op\":\"ping\"}\n"));
  rs::Frame revoke = admin.request("revoke");
  revoke.Target = "nobody";
  auto r = admin.call(revoke);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Error.empty()) << r->Error;
  auto list = admin.call(admin.request("list"));
  ASSERT_TRUE(list) << list.error().text();
  // The relay connection is untouched: a plain message is still answered.
  ASSERT_TRUE(s->send(Message{{"type", "LIST_PTY"}}));
  EXPECT_TRUE(d.next("PTY_LIST"));
}

TEST_F(SidebandAgentTest, RevocationClosesTheRevokedControllerThroughTheRelay) {
  start();
  auto s = acceptHello();
  ASSERT_NE(s, nullptr);
  Demux d(*s);
  SidebandClient& admin = connect(*s, d, admin_);
  SidebandClient& alice = connect(*s, d, alice_);
  rs::Frame revoke = admin.request("revoke");
  revoke.Target = "alice";
  auto r = admin.call(revoke);
  ASSERT_TRUE(r && r->Error.empty()) << (r ? r->Error : r.error().text());
  auto f = alice.next();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Op, "revoked");
  EXPECT_EQ(f->Generation, alice.generation);
  // The revocation is in the store the agent rewrote.
  auto stored = rs::loadStore(cfg_.ResourceStore, cfg_.MachineID);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->Members.at(rs::fingerprint(alice_.Certificate)).Revoked);
}

}  // namespace
}  // namespace corvane::agent
