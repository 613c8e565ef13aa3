// Runs the development relay and a real agent, and moves files between them
// with the relay's typed commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using corvane::testsupport::readFile;
using corvane::testsupport::writeFile;

pid_t spawn(std::vector<std::string> args, int stdinFd, const fs::path& log,
            const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

class DevRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-devrelay-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    input_ = p[1];
    relay_ = spawn({CORVANE_DEVRELAY_BINARY, "-listen", "127.0.0.1:0"}, p[0], dir_ / "relay.log",
                   {});
    ::close(p[0]);
    ASSERT_GT(relay_, 0);
    ASSERT_TRUE(waitForLog("fingerprint="));
    const std::string log = relayLog();
    const auto addr = log.find("address=");
    const auto fp = log.find("fingerprint=");
    const std::string address = log.substr(addr + 8, log.find(' ', addr) - addr - 8);
    const std::string fingerprint = log.substr(fp + 12, 64);
    agent_ = spawn({CORVANE_AGENT_BINARY, "-server", address, "-cert-fingerprint", fingerprint,
                    "-file-root", root_.string(), "-config", (dir_ / "agent.json").string()},
                   -1, dir_ / "agent.log", {"XDG_CONFIG_HOME=" + (dir_ / "xdg").string()});
    ASSERT_GT(agent_, 0);
    ASSERT_TRUE(waitForLog("type=hello"));
  }

  void TearDown() override {
    if (input_ >= 0) ::close(input_);
    for (const pid_t pid : {agent_, relay_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  std::string relayLog() const { return readFile(dir_ / "relay.log"); }

  // Waits until the relay's log holds text (a generous bound, not a timing).
  bool waitForLog(std::string_view text) const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (relayLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "relay log lacks " << text << ":\n" << relayLog();
    return false;
  }

  void type(const std::string& line) const {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(input_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  fs::path dir_;
  fs::path root_;
  int input_ = -1;
  pid_t relay_ = -1;
  pid_t agent_ = -1;
};

TEST_F(DevRelay, PushThenPullGivesBackTheSameBytes) {
  std::string content;
  for (unsigned i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7919U % 251U));
  writeFile(dir_ / "src.bin", content);
  type("push " + (dir_ / "src.bin").string() + " " + (root_ / "in.bin").string());
  ASSERT_TRUE(waitForLog("msg=\"push done\""));
  EXPECT_EQ(readFile(root_ / "in.bin"), content);
  type("pull " + (root_ / "in.bin").string() + " " + (dir_ / "back.bin").string());
  ASSERT_TRUE(waitForLog("msg=\"pull done\""));
  EXPECT_EQ(readFile(dir_ / "back.bin"), content);
  // The pull's stream went to the pull, not to the stream summary.
  EXPECT_EQ(relayLog().find("msg=\"agent stream\""), std::string::npos);
  // No temporary file is left beside the pulled one.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  for (const auto& n : names) EXPECT_EQ(n.find(".devrelay-"), std::string::npos) << n;
}

TEST_F(DevRelay, BadCommandsAreLoggedAndTheRelayGoesOn) {
  struct Case {
    std::string line;
    std::string logged;
  };
  const std::vector<Case> kCases = {
      {"push", "usage: push LOCAL REMOTE"},
      {"pull only-one", "usage: pull REMOTE LOCAL"},
      {"push " + (dir_ / "missing").string() + " " + (root_ / "x").string(),
       "open " + (dir_ / "missing").string() + ": No such file or directory"},
      {"push " + dir_.string() + " " + (root_ / "x").string(), "is not a regular file"},
      {"pull " + (root_ / "absent").string() + " " + (dir_ / "absent").string(),
       "msg=\"pull failed\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    type(c.line);
    EXPECT_TRUE(waitForLog(c.logged));
  }
  type(R"({"type":"LIST_PTY"})");
  EXPECT_TRUE(waitForLog("type=PTY_LIST"));
  ::kill(relay_, SIGTERM);
  int st = 0;
  ASSERT_EQ(::waitpid(relay_, &st, 0), relay_);
  relay_ = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
