// Directory browsing through the test relay and the real supervisor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "agent/agent.h"
#include "base/json.h"
#include "support/runner.h"
#include "testrelay/relay.h"

namespace corvane::dirservice {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using protocol::Message;

base::Context ctx(std::chrono::milliseconds d) {
  return base::Context::background().withTimeout(d);
}

const std::string* text(const Message& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.asString();
}

// A relay and a Runner whose home directory is a fresh temporary directory.
class DirAgentTest : public testsupport::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    home_ = dir_.path() / "home";
    fs::create_directories(home_ / "z");
    fs::create_directories(home_ / ".git");
    std::ofstream(home_ / "b") << "b";
    std::ofstream(home_ / "A") << "a";
    // The Runner reads the home directory when it is made.
    if (const char* old = std::getenv("HOME"); old != nullptr) oldHome_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    RunnerTest::TearDown();
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  std::unique_ptr<testrelay::AgentSession> startAndAccept() {
    start();
    return acceptHello();
  }

  fs::path home_;
  std::optional<std::string> oldHome_;
};

TEST_F(DirAgentTest, ListsTheHomeDirectoryAndRefusesUnknownOperations) {
  auto s = startAndAccept();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->send({{"type", "fs_op"}, {"op", "list"}}));
  auto r = s->receiveType(ctx(10s), "fs_result");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r->at("success").asBool(), true);
  EXPECT_EQ(*text(*r, "path"), ".");
  std::vector<std::string> names;
  for (const json::Value& e : *r->at("data").asArray()) names.push_back(*e.find("name")->asString());
  EXPECT_EQ(names, (std::vector<std::string>{"z", "A", "b"}));

  ASSERT_TRUE(s->send({{"type", "fs_op"}, {"op", "PWD"}}));
  auto upper = s->receiveType(ctx(10s), "fs_result");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*text(*upper, "error"), "invalid_operation");
  EXPECT_EQ(*text(*upper, "error_msg"), "unknown directory operation");

  ASSERT_TRUE(s->send({{"type", "fs_op"}, {"op", "cd"}, {"path", ".."}}));
  auto out = s->receiveType(ctx(10s), "fs_result");
  ASSERT_TRUE(out);
  EXPECT_EQ(*text(*out, "error"), "access_denied");
}

TEST_F(DirAgentTest, FullControlQueueAnswersBusyWithTheRequestEchoed) {
  // The first system description holds the worker until released.
  std::latch release(1);
  std::atomic<bool> blocked{false};
  opts_.tuneSampler = [&](metrics::Sampler& sampler) {
    sampler.platform = [&]() -> base::Result<metrics::PlatformInfo> {
      if (!blocked.exchange(true)) release.wait();
      return metrics::PlatformInfo{"p", "f", "r"};
    };
  };
  auto s = startAndAccept();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->send({{"type", "payload_req"}, {"k", "sys"}}));
  while (!blocked) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(s->send({{"type", "fs_op"}, {"op", "pwd"}}));
  // The queue of 64 is full: these are answered at once.
  ASSERT_TRUE(s->send({{"type", "fs_op"}, {"op", "list"}, {"path", 5}}));
  ASSERT_TRUE(s->send({{"type", "fs_op"}}));
  struct Want {
    json::Value op;
    json::Value path;
  };
  const Want kWant[] = {{"list", 5}, {nullptr, nullptr}};
  for (const Want& w : kWant) {
    auto busy = s->receiveType(ctx(10s), "fs_result");
    ASSERT_TRUE(busy) << busy.error().text();
    EXPECT_EQ(*text(*busy, "error"), "busy");
    EXPECT_EQ(*busy->at("success").asBool(), false);
    EXPECT_EQ(busy->at("op"), w.op);
    EXPECT_EQ(busy->at("path"), w.path);
    EXPECT_EQ(busy->count("error_msg"), 0u);
  }
  release.count_down();
  ASSERT_TRUE(s->receiveType(ctx(10s), "payload_res"));
  for (int i = 0; i < 64; ++i) {
    auto r = s->receiveType(ctx(10s), "fs_result");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r->at("success").asBool(), true);
    EXPECT_EQ(*text(*r, "path"), home_.string());
  }
}

}  // namespace
}  // namespace corvane::dirservice
