// Commands through the whole agent: the supervisor builds the exec service of
// each connection with the configured permission and this machine's
// identifier, dispatches Exec v1 to it, and stops every command when the
// connection ends.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/agent.h"
#include "base/encoding.h"
#include "support/procs.h"
#include "support/runner.h"
#include "support/wait.h"
#include "testrelay/relay.h"

namespace corvane::exec {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using protocol::Message;

constexpr std::string_view kMachine = "0123456789abcdef";

base::Context ctx(std::chrono::milliseconds d = 20s) {
  return base::Context::background().withTimeout(d);
}

std::string str(const Message& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || it->second.asString() == nullptr) return "<absent>";
  return *it->second.asString();
}

Message startMsg(const std::string& id, json::Array argv) {
  return Message{{"type", "exec_start"}, {"request_id", id}, {"target_id", std::string(kMachine)},
                 {"source_id", "peer"},  {"argv", std::move(argv)}};
}

class AgentExecTest : public testsupport::RunnerTest {
 protected:
  void start(bool allow) {
    cfg_.MachineID = std::string(kMachine);
    cfg_.AllowExec = allow;
    RunnerTest::start();
    session_ = acceptWithExec();
  }

  // The agent's next connection, its hello (which offers Exec v1) read.
  std::unique_ptr<testrelay::AgentSession> acceptWithExec() {
    auto s = accept();
    if (s == nullptr) return nullptr;
    auto hello = s->receiveType(ctx(), "hello");
    EXPECT_TRUE(hello);
    if (hello) {
      const json::Array* caps = hello->at("capabilities").asArray();
      EXPECT_TRUE(caps != nullptr &&
                  std::find(caps->begin(), caps->end(), json::Value("exec.v1")) != caps->end());
    }
    return s;
  }

  std::unique_ptr<testrelay::AgentSession> session_;
};

TEST_F(AgentExecTest, RefusedUnlessAllowed) {
  start(false);
  ASSERT_NE(session_, nullptr);
  const std::string id = "11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(session_->send(startMsg(id, json::Array{"true"})));
  auto r = session_->receiveType(ctx(), "exec_rejected");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(str(*r, "request_id"), id);
  EXPECT_EQ(str(*r, "reason"), "permission_denied");
}

TEST_F(AgentExecTest, ARunAndTheMachineIdentifierAsTarget) {
  start(true);
  ASSERT_NE(session_, nullptr);
  const std::string id = "11111111-2222-4333-8444-555555555555";
  Message other = startMsg(id, json::Array{"true"});
  other["target_id"] = "fedcba9876543210";
  ASSERT_TRUE(session_->send(other));
  auto r = session_->receiveType(ctx(), "exec_rejected");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(str(*r, "reason"), "invalid_request");

  ASSERT_TRUE(session_->send(startMsg(id, json::Array{"echo", "hi"})));
  ASSERT_TRUE(session_->receiveType(ctx(), "exec_accepted"));
  auto out = session_->receiveType(ctx(), "exec_output");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(str(*out, "data"), "aGkK");  // "hi\n"
  auto exit = session_->receiveType(ctx(), "exec_exit");
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(exit->at("exit_code").asInt64(), 0);
}

TEST_F(AgentExecTest, AConnectionEndingMidJobStopsAndCollectsIt) {
  start(true);
  ASSERT_NE(session_, nullptr);
  const std::string id = "11111111-2222-4333-8444-666666666666";
  ASSERT_TRUE(session_->send(
      startMsg(id, json::Array{"/bin/sh", "-c", "sleep 1000 & echo $!; wait"})));
  auto accepted = session_->receiveType(ctx(), "exec_accepted");
  ASSERT_TRUE(accepted) << accepted.error().text();
  const auto pid = accepted->at("remote_pid").asInt64();
  ASSERT_TRUE(pid);
  auto out = session_->receiveType(ctx(), "exec_output");
  ASSERT_TRUE(out) << out.error().text();
  auto line = base::base64Decode(str(*out, "data"));
  ASSERT_TRUE(line);
  const pid_t child = std::stoi(std::string(line->begin(), line->end()));
  ASSERT_TRUE(testsupport::processRunning(static_cast<pid_t>(*pid)));
  session_->close(0, "gone");
  // The agent notices, stops the connection's commands and dials again.
  auto again = acceptWithExec();
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(testsupport::processExists(static_cast<pid_t>(*pid)));  // no zombie
  EXPECT_TRUE(testsupport::waitUntil([&] { return !testsupport::processRunning(child); }));
}

}  // namespace
}  // namespace corvane::exec
