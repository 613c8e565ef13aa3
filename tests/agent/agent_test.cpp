// The supervisor against the project's test relay on loopback.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "base/json.h"
#include "support/files.h"
#include "support/runner.h"
#include "support/wait.h"
#include "testrelay/relay.h"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using protocol::Message;

using corvane::testsupport::readFile;

const std::string* text(const Message& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.asString();
}

// A relay, a Runner pointed at it, and the Runner's thread; reconnect waits
// are recorded.
class AgentTest : public testsupport::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    opts_.onDelay = [this](std::int64_t attempt, std::chrono::nanoseconds) {
      std::lock_guard lock(mu_);
      attempts_.push_back(attempt);
    };
  }

  static base::Context ctx(std::chrono::milliseconds d) { return within(d); }

  std::vector<std::int64_t> attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

  // Waits until the runner has logged n reconnect waits.
  bool waitAttempts(std::size_t n) {
    return testsupport::waitUntil([&] { return attempts().size() >= n; }, 10s);
  }

  std::mutex mu_;
  std::vector<std::int64_t> attempts_;
};

TEST_F(AgentTest, HelloCarriesTheAgentsDescription) {
  cfg_.Owner = "";
  start();
  auto s = accept();
  ASSERT_NE(s, nullptr);
  auto hello = s->receiveType(ctx(10s), "hello");
  ASSERT_TRUE(hello) << hello.error().text();
  const Message& h = *hello;
  EXPECT_EQ(*text(h, "proto_ver"), "2.3.0");
  EXPECT_EQ(*text(h, "app_ver"), "0.1.0");
  EXPECT_EQ(*text(h, "os"), "linux");
  EXPECT_EQ(*text(h, "machine_id"), "0123456789abcdef");
  ASSERT_NE(text(h, "owner"), nullptr) << "owner is sent even when empty";
  EXPECT_NE(text(h, "home_dir"), nullptr);
  EXPECT_EQ(h.count("code"), 0u);
  const json::Array* caps = h.at("capabilities").asArray();
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(*caps, (json::Array{"pty", "proxy", "exec.v1", "data-stream.v1", "file.v1",
                                "sync.v1"}));
  const json::Value& payload = h.at("payload");
  EXPECT_EQ(*payload.find("k")->asString(), "sys");
  const auto d = json::parse(*payload.find("d")->asString());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->find("os")->asString(), "linux");
}

TEST_F(AgentTest, PairingCodeIsStoredOfferedAgainAndResetsTheCounter) {
  start();
  auto s = accept();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->receiveType(ctx(10s), "hello"));
  ASSERT_TRUE(s->send({{"type", "code"}, {"code", "482913"}}));
  // The code is saved before anything else is read.
  ASSERT_TRUE(s->send({{"type", "e2e_ping"}}));
  ASSERT_TRUE(s->receiveType(ctx(10s), "e2e_pong"));
  const auto file = json::parse(readFile(configPath_));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->find("pairing_code")->asString(), "482913");
  EXPECT_NE(*file->find("code_issued_at")->asString(), "0001-01-01T00:00:00Z");

  s->close(0, "bye");
  auto again = accept();
  ASSERT_NE(again, nullptr);
  auto hello = again->receiveType(ctx(10s), "hello");
  ASSERT_TRUE(hello);
  ASSERT_NE(text(*hello, "code"), nullptr);
  EXPECT_EQ(*text(*hello, "code"), "482913");
  EXPECT_EQ(attempts(), (std::vector<std::int64_t>{1}));
}

TEST_F(AgentTest, WithoutACodeTheWaitsGrow) {
  start();
  for (int i = 0; i < 3; ++i) {
    auto s = accept();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->receiveType(ctx(10s), "hello"));
    // A numeric code is claimed and ignored.
    ASSERT_TRUE(s->send({{"type", "code"}, {"code", 123456}}));
    ASSERT_TRUE(s->send({{"type", "e2e_ping"}}));
    ASSERT_TRUE(s->receiveType(ctx(10s), "e2e_pong"));
    s->close(0, "bye");
    ASSERT_TRUE(waitAttempts(static_cast<std::size_t>(i + 1)));
  }
  EXPECT_EQ(attempts(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(readFile(configPath_).find("pairing_code"), std::string::npos);
}

TEST_F(AgentTest, CodeThatCannotBeSavedIsStillOffered) {
  // The configuration's directory is a regular file: saving fails.
  std::ofstream(dir_.path() / "blocker") << "x";
  configPath_ = (dir_.path() / "blocker" / "agent.json").string();
  start();
  auto s = accept();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->receiveType(ctx(10s), "hello"));
  ASSERT_TRUE(s->send({{"type", "code"}, {"code", "654321"}}));
  // Closing the connection may drop messages still in flight: wait until the
  // agent has answered one sent after the code.
  ASSERT_TRUE(s->send({{"type", "e2e_ping"}}));
  ASSERT_TRUE(s->receiveType(ctx(10s), "e2e_pong"));
  s->close(0, "bye");
  auto again = accept();
  ASSERT_NE(again, nullptr);
  auto hello = again->receiveType(ctx(10s), "hello");
  ASSERT_TRUE(hello);
  ASSERT_NE(text(*hello, "code"), nullptr);
  EXPECT_EQ(*text(*hello, "code"), "654321");
  EXPECT_EQ(attempts(), (std::vector<std::int64_t>{1})) << "still counts as connected";
}

TEST_F(AgentTest, StopOrdersEndTheRunWithoutReconnecting) {
  const Message kStops[] = {
      {{"type", "error"}, {"msg", "replaced_by_new_agent"}},
      {{"type", "error"}, {"msg", "kicked_by_admin"}},
      {{"type", "error"}, {"msg", "version_mismatch"}},
      {{"type", "KICK"}},
  };
  for (const Message& stopOrder : kStops) {
    SCOPED_TRACE(*json::write(json::Value(stopOrder)));
    runCtx_ = base::Context::background().withCancel();
    start();
    auto s = accept();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->receiveType(ctx(10s), "hello"));
    ASSERT_TRUE(s->send(stopOrder));
    thread_.join();
    EXPECT_TRUE(status_) << status_.error().text();
    EXPECT_TRUE(attempts().empty()) << "no reconnect wait after a stop";
    auto info = s->waitClosed(ctx(10s));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, 0u);
    EXPECT_EQ(info->reason, "shutdown");
  }
}

TEST_F(AgentTest, OtherMessagesDoNotDisturbTheConnection) {
  start();
  auto s = accept();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->receiveType(ctx(10s), "hello"));
  ASSERT_TRUE(s->send({{"type", "error"}, {"msg", "something else"}}));
  ASSERT_TRUE(s->send({{"type", "no_such_type"}}));
  ASSERT_TRUE(s->send({{"type", "payload_req"}, {"k", "other"}}));
  ASSERT_TRUE(s->send({{"type", "payload_req"}, {"k", 5}}));
  ASSERT_TRUE(s->send({{"type", "e2e_ping"}, {"marker", 1}}));
  auto next = s->receive(ctx(10s));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*text(*next, "type"), "e2e_pong") << "nothing answered the others";
  ASSERT_TRUE(s->send({{"type", "payload_req"}, {"k", " sys "}}));
  auto res = s->receive(ctx(10s));
  ASSERT_TRUE(res);
  EXPECT_EQ(*text(*res, "type"), "payload_res");
  EXPECT_EQ(*text(*res, "k"), "sys");
  const auto detail = json::parse(*text(*res, "d"));
  ASSERT_TRUE(detail);
  EXPECT_NE(detail->find("cpu_count"), nullptr);
  EXPECT_TRUE(attempts().empty());
}

TEST_F(AgentTest, FullControlQueueAnswersBusy) {
  // The first description blocks the worker until released.
  std::latch release(1);
  std::atomic<bool> blocked{false};
  opts_.tuneSampler = [&](metrics::Sampler& s) {
    s.platform = [&]() -> base::Result<metrics::PlatformInfo> {
      if (!blocked.exchange(true)) release.wait();
      return metrics::PlatformInfo{"p", "f", "r"};
    };
  };
  start();
  auto s = accept();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->receiveType(ctx(10s), "hello"));
  const Message req{{"type", "payload_req"}, {"k", "sys"}};
  ASSERT_TRUE(s->send(req));
  while (!blocked) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(s->send(req));
  ASSERT_TRUE(s->send(req));  // the 66th: the queue of 64 is full
  auto busy = s->receive(ctx(10s));
  ASSERT_TRUE(busy);
  EXPECT_EQ(*text(*busy, "type"), "payload_res");
  EXPECT_EQ(*text(*busy, "d"), R"({"error":"busy"})");
  release.count_down();
  for (int i = 0; i < 65; ++i) {
    auto r = s->receive(ctx(10s));
    ASSERT_TRUE(r) << i;
    EXPECT_NE(*text(*r, "d"), R"({"error":"busy"})");
  }
}

TEST_F(AgentTest, HeartbeatsCarryLoadsAndStrictlyIncreasingTimes) {
  opts_.heartbeatFirst = 1ms;
  opts_.heartbeatInterval = 1ms;
  start();
  auto s = accept();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->receiveType(ctx(10s), "hello"));
  std::int64_t previous = 0;
  for (int i = 0; i < 20; ++i) {
    auto ping = s->receiveType(ctx(10s), "latency_ping");
    ASSERT_TRUE(ping);
    const auto ts = ping->at("ts").asInt64();
    ASSERT_TRUE(ts);
    EXPECT_GT(*ts, previous) << "strictly increasing even within one millisecond";
    previous = *ts;
    EXPECT_NE(ping->at("cpu").asDouble(), std::nullopt);
    EXPECT_EQ(*ping->at("payload").find("k")->asString(), "sys");
  }
}

TEST_F(AgentTest, AnsweredHeartbeatIsMeasured) {
  // One heartbeat and no second one for the test's life, so the ping
  // answered below is still the one the agent waits for.
  opts_.heartbeatFirst = 1ms;
  opts_.heartbeatInterval = 1h;
  const auto begin = std::chrono::steady_clock::now();
  start();
  auto s = accept();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->receiveType(ctx(10s), "hello"));
  const std::string probe = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Message e2e{{"type", "e2e_ping"}, {"probe_id", probe}, {"ts", 77}};

  auto ping = s->receiveType(ctx(10s), "latency_ping");
  ASSERT_TRUE(ping);
  // Before the answer the probe has nothing to report.
  ASSERT_TRUE(s->send(e2e));
  auto before = s->receiveType(ctx(10s), "e2e_pong");
  ASSERT_TRUE(before);
  EXPECT_EQ(*text(*before, "agent_rtt_status"), "pending");
  EXPECT_EQ(before->find("agent_rtt_ms"), before->end());

  // The answer is held back a little, so the round trip has a known least
  // length.
  constexpr auto kHeld = 50ms;
  std::this_thread::sleep_for(kHeld);
  ASSERT_TRUE(s->send({{"type", "latency_pong"}, {"ts", ping->at("ts")}}));
  ASSERT_TRUE(s->send(e2e));
  auto pong = s->receiveType(ctx(10s), "e2e_pong");
  ASSERT_TRUE(pong);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - begin)
                           .count();
  EXPECT_EQ(*text(*pong, "probe_id"), probe);
  EXPECT_EQ(pong->at("ts").asInt64(), 77);
  EXPECT_EQ(pong->at("rtt_ver").asInt64(), 1);
  ASSERT_EQ(*text(*pong, "agent_rtt_status"), "ok");
  const auto rtt = pong->at("agent_rtt_ms").asInt64();
  const auto age = pong->at("agent_rtt_age_ms").asInt64();
  ASSERT_TRUE(rtt && age);
  EXPECT_GE(*rtt, kHeld.count());
  EXPECT_LE(*rtt, elapsed);
  EXPECT_GE(*age, 0);
  EXPECT_LE(*age, elapsed - *rtt);
}

TEST_F(AgentTest, CancellingTheRunClosesTheConnection) {
  start();
  auto s = accept();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->receiveType(ctx(10s), "hello"));
  stop();
  EXPECT_TRUE(status_);
  auto info = s->waitClosed(ctx(10s));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->reason, "shutdown");
}

TEST_F(AgentTest, ResourceStoreIsRefusedBeforeAnythingRuns) {
  const std::string combination =
      "resource-store requires a dedicated Agent with legacy Exec/File/Sync disabled";
  struct Case {
    const char* name;
    bool allowExec;
    std::vector<std::string> roots;
    std::string want;
  };
  const Case kCases[] = {
      {"with Exec", true, {}, combination},
      {"with file roots", false, {"/srv"}, combination},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = cfg_;
    cfg.ResourceStore = (dir_.path() / "store").string();
    cfg.AllowExec = c.allowExec;
    cfg.FileRoots = c.roots;
    bool started = false;
    Options opts = opts_;
    opts.tuneSampler = [&started](metrics::Sampler&) { started = true; };
    Runner r(cfg, configPath_, opts);
    const auto st = r.Run(runCtx_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_FALSE(started) << "refused before anything runs";
  }
}

}  // namespace
}  // namespace corvane::agent
