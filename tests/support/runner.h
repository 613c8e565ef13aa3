// A test relay on loopback and the real supervisor (Runner) pointed at it,
// running on a thread of its own: the fixture of every test that drives the
// whole agent through control messages and streams.
//
//   class MyTest : public testsupport::RunnerTest {
//     void SetUp() override {
//       RunnerTest::SetUp();
//       cfg_.FileRoots = {dir_.sub("root").string()};  // adjust, then
//       start();
//     }
//   };
//
// Heartbeats stay out of the way (the first after an hour) and reconnect
// waits last 1 ms unless a test sets opts_ otherwise before start().
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/context.h"
#include "support/files.h"
#include "testrelay/relay.h"

namespace corvane::testsupport {

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto relay = testrelay::Relay::start({});
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    cfg_ = config::Defaults();
    cfg_.Server = relay_->address();
    cfg_.CertFingerprint = relay_->fingerprint();
    cfg_.MachineID = "0123456789abcdef";
    cfg_.IPCPath = (dir_.path() / "ipc.sock").string();
    configPath_ = (dir_.path() / "agent.json").string();
    opts_.heartbeatFirst = std::chrono::hours(1);
    opts_.delay = [](std::int64_t) { return std::chrono::nanoseconds(std::chrono::milliseconds(1)); };
  }

  void TearDown() override { stop(); }

  // Builds the Runner from cfg_ and opts_ and runs it.
  void start() {
    runner_ = std::make_unique<agent::Runner>(cfg_, configPath_, opts_);
    thread_ = std::jthread([this] { status_ = runner_->Run(runCtx_); });
  }

  // Cancels the run and waits for Run to return. Idempotent.
  void stop() {
    runCtx_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  // The agent's next connection.
  std::unique_ptr<testrelay::AgentSession> accept() {
    auto s = relay_->acceptAgent(within(std::chrono::seconds(10)));
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  // The agent's next connection, its hello already read.
  std::unique_ptr<testrelay::AgentSession> acceptHello() {
    auto s = accept();
    if (s == nullptr) return nullptr;
    EXPECT_TRUE(s->receiveType(within(std::chrono::seconds(10)), "hello"));
    return s;
  }

  static base::Context within(std::chrono::milliseconds d) {
    return base::Context::background().withTimeout(d);
  }

  TempDir dir_;
  std::unique_ptr<testrelay::Relay> relay_;
  config::Config cfg_;
  std::string configPath_;
  agent::Options opts_;
  base::Context runCtx_ = base::Context::background().withCancel();
  std::unique_ptr<agent::Runner> runner_;
  std::jthread thread_;
  base::Status status_;
};

}  // namespace corvane::testsupport
