// The process seam with real programs on POSIX systems: lookup, argv,
// standard streams, the working directory and environment, exit statuses,
// stopping a process group gracefully or at once, and liveness without
// collecting. process_windows_test.cpp holds the Windows side.
#include "exec/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exec/env.h"
#include "output.h"
#include "support/files.h"
#include "support/procs.h"
#include "support/wait.h"

namespace corvane::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::waitUntil;
using testsupport::processExists;
using testsupport::processRunning;

std::unique_ptr<Command> start(std::vector<std::string> argv, std::string cwd = "",
                               std::vector<std::string> env = baseEnv()) {
  auto c = startCommand(CommandSpec{std::move(argv), std::move(cwd), std::move(env)});
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

TEST(Process, BareNameFromThePathArgvAsIsNoInputOwnDirectoryAndExactEnvironment) {
  const testsupport::TempDir tmp;
  const fs::path& dir = tmp.path();
  auto c = start({"sh", "-c", "printf '%s|' \"$0\" \"$1\"; pwd; cat; env | sort; echo err >&2",
                  "$HOME", "a b"},
                 dir.string(), {"PATH=/usr/bin:/bin", "ONLY=me", "PATH=/bin:/usr/bin"});
  ASSERT_NE(c, nullptr);
  EXPECT_GT(c->pid(), 0);
  const std::string out = drain(*c, Output::kStdout);
  EXPECT_EQ(drain(*c, Output::kStderr), "err\n");
  EXPECT_EQ(c->wait(), 0u);
  // $0 and $1 arrive unexpanded; cat saw an empty input; the environment is
  // exactly what was given, the later PATH winning (sh adds PWD and SHLVL).
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "$HOME|a b|" + dir.string() + "\n");
  EXPECT_NE(out.find("ONLY=me\nPATH=/bin:/usr/bin\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
}

TEST(Process, StartFailuresAreErrors) {
  const testsupport::TempDir tmp;
  const fs::path& dir = tmp.path();
  testsupport::writeFile(dir / "plain", "#!/bin/sh\necho hi\n");
  ::chmod((dir / "plain").c_str(), 0644);
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
  };
  const Case cases[] = {
      {{"corvane-no-such-program"}, ""},
      {{(dir / "missing").string()}, ""},
      {{(dir / "plain").string()}, ""},  // not executable
      {{dir.string()}, ""},              // a directory
      {{"true"}, (dir / "gone").string()},
  };
  for (const Case& c : cases) {
    auto r = startCommand(CommandSpec{c.argv, c.cwd, baseEnv()});
    EXPECT_FALSE(r) << c.argv[0];
    if (!r) {
      EXPECT_FALSE(r.error().text().empty());
    }
  }
}

TEST(Process, ExitStatusIsTheCodeOr128PlusTheSignal) {
  struct Case {
    const char* script;
    std::uint32_t status;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 137},
                        {"kill -TERM $$", 143}};
  for (const Case& c : cases) {
    auto cmd = start({"/bin/sh", "-c", c.script});
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->wait(), c.status) << c.script;
    EXPECT_EQ(cmd->wait(), c.status) << "collected once, remembered";
  }
}

TEST(Process, AliveDoesNotCollectTheStatus) {
  auto cmd = start({"/bin/sh", "-c", "read x; exit 5"});  // input is empty: exits at once
  ASSERT_NE(cmd, nullptr);
  cmd->waitExit();
  EXPECT_FALSE(processAlive(cmd->pid()));
  EXPECT_TRUE(processExists(static_cast<pid_t>(cmd->pid())));  // not collected yet
  EXPECT_EQ(cmd->wait(), 5u);
  EXPECT_FALSE(processExists(static_cast<pid_t>(cmd->pid())));
  EXPECT_FALSE(processAlive(-1));
}

TEST(Process, GracefulStopOfAProgramThatHandlesItKeepsItsStatus) {
  // The agent blocks the signals it waits for; the command must not inherit
  // that.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto cmd = start({"/bin/sh", "-c", "trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_NE(cmd, nullptr);
  attachProcess(*cmd);
  EXPECT_EQ(readLine(*cmd, Output::kStdout), "ready");
  terminateProcess(*cmd, 10s, false);
  EXPECT_EQ(cmd->wait(), 7u);
  releaseProcess(*cmd);
}

TEST(Process, AForcedStopSkipsTheRequestToStop) {
  auto cmd = start({"/bin/sh", "-c", "trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done"});
  ASSERT_NE(cmd, nullptr);
  attachProcess(*cmd);
  EXPECT_EQ(readLine(*cmd, Output::kStdout), "ready");
  terminateProcess(*cmd, 10s, true);
  EXPECT_EQ(cmd->wait(), 137u);
}

TEST(Process, AProgramIgnoringTheRequestIsKilledWithItsChildren) {
  auto cmd = start({"/bin/sh", "-c", "trap '' TERM; sleep 1000 & echo $!; wait"});
  ASSERT_NE(cmd, nullptr);
  attachProcess(*cmd);
  const pid_t child = std::stoi(readLine(*cmd, Output::kStdout));
  ASSERT_TRUE(processRunning(child));
  terminateProcess(*cmd, 200ms, false);
  EXPECT_EQ(cmd->wait(), 137u);
  EXPECT_TRUE(waitUntil([&] { return !processRunning(child); }));
  releaseProcess(*cmd);
}

TEST(Process, StopOutputEndsReadsOfPipesHeldByLeftoverProcesses) {
  auto cmd = start({"/bin/sh", "-c", "sleep 1000 & echo $!"});
  ASSERT_NE(cmd, nullptr);
  attachProcess(*cmd);
  const pid_t child = std::stoi(readLine(*cmd, Output::kStdout));
  EXPECT_EQ(cmd->wait(), 0u);
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(16);
    auto n = cmd->read(Output::kStdout, buf);
    EXPECT_TRUE(!n && base::is(n.error(), base::kCanceled));
  });
  cmd->stopOutput();
  reader.join();
  ::kill(child, SIGKILL);
}

TEST(Process, ADroppedCommandIsKilledAndCollected) {
  pid_t pid = 0;
  pid_t child = 0;
  {
    auto cmd = start({"/bin/sh", "-c", "sleep 1000 & echo $!; wait"});
    ASSERT_NE(cmd, nullptr);
    attachProcess(*cmd);
    pid = static_cast<pid_t>(cmd->pid());
    child = std::stoi(readLine(*cmd, Output::kStdout));
  }
  EXPECT_FALSE(processExists(pid));
  EXPECT_TRUE(waitUntil([&] { return !processRunning(child); }));
}

TEST(Process, OnlyAbsoluteExistingDirectoriesAreWorkingDirectories) {
  EXPECT_TRUE(isDirectory("/"));
  EXPECT_TRUE(isDirectory("/tmp"));
  EXPECT_FALSE(isDirectory("tmp"));
  EXPECT_FALSE(isDirectory("C:\\"));
  EXPECT_FALSE(isDirectory("/etc/hostname"));
  EXPECT_FALSE(isDirectory("/no/such/dir"));
  EXPECT_FALSE(isDirectory(""));
}

}  // namespace
}  // namespace corvane::exec
