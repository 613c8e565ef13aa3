// Runs the real program with a private configuration directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "support/files.h"
#include "testrelay/relay.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using corvane::testsupport::readFile;
using corvane::testsupport::writeFile;

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

class AgentBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-agent-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  fs::path configPath() const { return dir_ / "xdg" / "corvane" / "agent.json"; }
  fs::path socketPath() const { return dir_ / "run" / "agent.sock"; }

  // Starts the agent with XDG_CONFIG_HOME inside the test directory.
  void start(std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v = *e;
      if (v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("CORVANE_SOCKET=")) continue;
      env.emplace_back(v);
    }
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "xdg").string());
    // Each test's own local endpoint, so that agents of tests running at
    // the same time never meet on the user's default path.
    env.push_back("CORVANE_SOCKET=" + socketPath().string());
    args.insert(args.begin(), CORVANE_AGENT_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  Outcome wait() {
    Outcome o;
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "agent did not exit";
        return o;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
    o.out = readFile(dir_ / "stdout");
    o.err = readFile(dir_ / "stderr");
    return o;
  }

  Outcome runToEnd(std::vector<std::string> args) {
    start(std::move(args));
    return wait();
  }

  // Waits until the agent has finished start-up (its log says it idles).
  bool waitUntilRunning() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (readFile(dir_ / "stderr").find("local IPC ready") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(AgentBinary, FirstRunWritesTheDefaultFileAndStopsOnTermination) {
  start({});
  ASSERT_TRUE(waitUntilRunning());
  ::kill(pid_, SIGTERM);
  const Outcome o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("using system certificate trust"), std::string::npos);

  const auto v = corvane::base::json::parse(readFile(configPath()));
  ASSERT_TRUE(v);
  const auto* obj = v->asObject();
  ASSERT_NE(obj, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, _] : *obj) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"allow_delete", "allow_exec", "code_issued_at",
                                            "code_lifetime_days", "insecure", "log_level",
                                            "machine_id", "max_file", "server"}));
  EXPECT_EQ(*v->find("server")->asString(), "127.0.0.1:9090");
  EXPECT_EQ(*v->find("code_issued_at")->asString(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(v->find("code_lifetime_days")->asInt64(), 30);
  EXPECT_EQ(v->find("machine_id")->asString()->size(), 16u);
  EXPECT_EQ(v->find("max_file")->asInt64(), 1073741824);
  EXPECT_EQ(*v->find("log_level")->asString(), "info");
  for (const char* b : {"allow_delete", "allow_exec", "insecure"}) {
    EXPECT_EQ(*v->find(b)->asBool(), false) << b;
  }
  struct stat st {};
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentBinary, InterruptIsAnOrderlyStop) {
  start({"-insecure"});
  ASSERT_TRUE(waitUntilRunning());
  ::kill(pid_, SIGINT);
  const Outcome o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("using system certificate trust"), std::string::npos);
}

TEST_F(AgentBinary, SecondAgentOnTheSameEndpointStopsAndTheFirstGoesOn) {
  start({"-insecure"});
  ASSERT_TRUE(waitUntilRunning());
  const pid_t first = pid_;
  // Only the endpoint stands in the second agent's way.
  const Outcome second = runToEnd({"-insecure", "-config", (dir_ / "second.json").string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("IPC endpoint is already in use: " + socketPath().string()),
            std::string::npos)
      << second.err;
  pid_ = first;
  EXPECT_TRUE(fs::exists(socketPath()));
  ::kill(pid_, SIGTERM);
  const Outcome o = wait();
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(fs::exists(socketPath()));  // the endpoint goes with its agent
}

TEST_F(AgentBinary, FlagErrorsExitTwoAndLeaveTheFileAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case kCases[] = {
      {{"-server", ""}, "server must not be empty"},
      {{"-server", "relay.example"}, "server must be host:port"},
      {{"-file-root", ""}, "file-root must be absolute"},
      {{"-max-file", "0"}, "max-file must be positive"},
      {{"-log-level", "INFO"}, "log-level must be debug, info, warn, or error"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-max-file", "x"}, "invalid value \"x\" for flag -max-file: parse error"},
  };
  writeFile(configPath(), "{\"server\":\"keep:1\"}");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    const Outcome o = runToEnd(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(readFile(configPath()), "{\"server\":\"keep:1\"}");
  }
}

TEST_F(AgentBinary, UnknownFlagPrintsUsage) {
  const Outcome o = runToEnd({"-bogus"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("Usage of corvane-agent:"), std::string::npos);
}

TEST_F(AgentBinary, HelpExitsZero) {
  const Outcome o = runToEnd({"-help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("Usage of corvane-agent:"), std::string::npos);
  EXPECT_NE(o.err.find("-server string"), std::string::npos);
}

TEST_F(AgentBinary, VersionWorksWithACorruptFileAndTouchesNothing) {
  writeFile(configPath(), "{corrupt");
  const Outcome o = runToEnd({"-version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.rfind("0.1.0 (", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("linux/amd64"), std::string::npos);
  EXPECT_NE(o.out.find("\nsha256    "), std::string::npos);
  EXPECT_EQ(o.out.back(), '\n');
  EXPECT_EQ(readFile(configPath()), "{corrupt");
}

TEST_F(AgentBinary, StoredLogLevels) {
  // Upper case is accepted from the file; an empty level is refused at start.
  // At warn level the agent logs nothing on a good start; it is known to be
  // running (its signal handling in place) once it says hello to a relay.
  auto relay = corvane::testrelay::Relay::start({});
  ASSERT_TRUE(relay) << relay.error().text();
  writeFile(configPath(), R"({"log_level":"WARN"})");
  start({"-server", (*relay)->address(), "-cert-fingerprint", (*relay)->fingerprint()});
  const auto ctx = corvane::base::Context::background().withTimeout(30s);
  auto session = (*relay)->acceptAgent(ctx);
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE((*session)->receiveType(ctx, "hello"));
  ::kill(pid_, SIGTERM);
  Outcome o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("level=info"), std::string::npos) << o.err;

  writeFile(configPath(), R"({"log_level":""})");
  o = runToEnd({});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("invalid persisted log level"), std::string::npos) << o.err;
}

TEST_F(AgentBinary, CorruptFileIsReplacedByDefaultsPlusFlags) {
  writeFile(configPath(), R"({"server":5})");
  start({"-owner", "ops"});
  ASSERT_TRUE(waitUntilRunning());
  ::kill(pid_, SIGTERM);
  const Outcome o = wait();
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("loading config; using recovered defaults"), std::string::npos);
  EXPECT_NE(o.err.find("corrupt config: "), std::string::npos);
  const auto v = corvane::base::json::parse(readFile(configPath()));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("server")->asString(), "127.0.0.1:9090");
  EXPECT_EQ(*v->find("owner")->asString(), "ops");
}

TEST_F(AgentBinary, UnsavableConfigurationExitsOne) {
  // The configuration path is a directory: the temporary file can be written
  // but the rename over a directory fails.
  fs::create_directories(dir_ / "cfgdir" / "inner");
  const Outcome o = runToEnd({"-config", (dir_ / "cfgdir").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("save config"), std::string::npos) << o.err;
}

TEST_F(AgentBinary, UnloadableResourceStoreStopsTheAgent) {
  // The store is loaded once the relay is reached; a missing one ends the
  // program instead of running without shared terminals. Given once, the
  // store is saved with the configuration and stands without the flag too.
  auto relay = corvane::testrelay::Relay::start({});
  ASSERT_TRUE(relay) << relay.error().text();
  const std::string store = (dir_ / "store").string();
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-resource-store", store}, std::vector<std::string>{}}) {
    SCOPED_TRACE(extra.empty() ? "from the file" : "from the flag");
    std::vector<std::string> args = {"-server", (*relay)->address(), "-cert-fingerprint",
                                     (*relay)->fingerprint()};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = runToEnd(args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("msg=\"agent stopped\""), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(store), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("reconnecting"), std::string::npos) << o.err;
  }
}

TEST_F(AgentBinary, RelayStopOrderEndsTheProgramWithStatusZero) {
  auto relay = corvane::testrelay::Relay::start({});
  ASSERT_TRUE(relay) << relay.error().text();
  start({"-server", (*relay)->address(), "-cert-fingerprint", (*relay)->fingerprint()});
  const auto ctx = corvane::base::Context::background().withTimeout(30s);
  auto session = (*relay)->acceptAgent(ctx);
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE((*session)->receiveType(ctx, "hello"));
  ASSERT_TRUE((*session)->send({{"type", "error"}, {"msg", "kicked_by_admin"}}));
  const Outcome o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("reconnecting"), std::string::npos) << o.err;
}

}  // namespace
