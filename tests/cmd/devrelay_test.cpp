// Drives the development relay's console through a pseudo-terminal, as a
// person would, against a real agent: terminals, browsing, probes, file
// transfers, port forwarding, and an agent that goes away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using corvane::testsupport::readFile;
using corvane::testsupport::TempDir;
using corvane::testsupport::waitUntil;
using corvane::testsupport::writeFile;

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class DevRelayConsole : public ::testing::Test {
 protected:
  void SetUp() override { startRelay({}); }

  // Starts the relay on a new pseudo-terminal (its controlling terminal, so
  // that window changes reach it), its log in relay.log, then the agent.
  void startRelay(std::vector<std::string> agentExtra) {
    root_ = dir_.path() / "root";
    home_ = dir_.path() / "home";
    fs::create_directories(root_);
    fs::create_directories(home_);
    std::vector<std::string> args = {CORVANE_DEVRELAY_BINARY, "-listen", "127.0.0.1:0",
                                     "-file-root", root_.string()};
    auto argv = pointers(args);
    const std::string log = (dir_.path() / "relay.log").string();
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 40;
    relay_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    ASSERT_GE(relay_, 0);
    if (relay_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    reader_ = std::jthread([this](std::stop_token stop) {
      char buf[4096];
      while (!stop.stop_requested()) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        screen_.append(buf, static_cast<std::size_t>(n));
      }
    });
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("fingerprint=") != std::string::npos; }))
        << readFile(log);
    const std::string text = readFile(log);
    const auto addr = text.find("address=");
    const auto fp = text.find("fingerprint=");
    const std::string address = text.substr(addr + 8, text.find(' ', addr) - addr - 8);
    const std::string fingerprint = text.substr(fp + 12, 64);
    std::vector<std::string> agentArgs = {CORVANE_AGENT_BINARY,
                                          "-server",
                                          address,
                                          "-cert-fingerprint",
                                          fingerprint,
                                          "-file-root",
                                          root_.string(),
                                          "-config",
                                          (dir_.path() / "agent.json").string(),
                                          "-ipc",
                                          (dir_.path() / "agent.sock").string()};
    agentArgs.insert(agentArgs.end(), agentExtra.begin(), agentExtra.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v = *e;
      if (v.starts_with("HOME=") || v.starts_with("SHELL=")) continue;
      env.emplace_back(v);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("SHELL=/bin/sh");
    env.push_back("XDG_CONFIG_HOME=" + (dir_.path() / "xdg").string());
    auto aargv = pointers(agentArgs);
    auto envp = pointers(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_.path() / "agent.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::posix_spawn(&agent_, aargv[0], &fa, nullptr, aargv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(see("agent connected: "));
    ASSERT_TRUE(see("corvane> "));
  }

  void TearDown() override {
    // The relay's own log says why a console went quiet (a sanitizer's
    // report, a crash); it is gone with the directory after this.
    if (HasFailure()) {
      std::fprintf(stderr, "relay.log:\n%s\n", readFile(dir_.path() / "relay.log").c_str());
    }
    for (pid_t* pid : {&agent_, &relay_}) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);
      *pid = -1;
    }
    reader_ = {};
    if (master_ >= 0) ::close(master_);
  }

  std::string screen() {
    std::lock_guard lock(mu_);
    return screen_;
  }

  // Waits until text appears on the screen after what earlier waits saw.
  // The limit only bounds a failing test.
  bool see(std::string_view text, std::chrono::milliseconds limit = 30s) {
    std::size_t at = std::string::npos;
    const bool ok = waitUntil(
        [&] {
          std::lock_guard lock(mu_);
          at = screen_.find(text, seen_);
          return at != std::string::npos;
        },
        limit);
    if (!ok) {
      ADD_FAILURE() << "screen lacks \"" << text << "\" after offset " << seen_ << ":\n"
                    << screen().substr(seen_);
      return false;
    }
    seen_ = at + text.size();
    return true;
  }

  // The screen from the last seen text to the end of that line.
  std::string restOfLine() {
    std::lock_guard lock(mu_);
    return screen_.substr(seen_, screen_.find('\n', seen_) - seen_);
  }

  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  TempDir dir_;
  fs::path root_;
  fs::path home_;
  int master_ = -1;
  pid_t relay_ = -1;
  pid_t agent_ = -1;
  std::mutex mu_;
  std::string screen_;
  std::size_t seen_ = 0;
  std::jthread reader_;
};

TEST_F(DevRelayConsole, TerminalAttachResizeDetachAndReattach) {
  type("term\r");
  ASSERT_TRUE(see("Ctrl-] detaches"));
  type("echo out-$((6*7))\r");
  ASSERT_TRUE(see("out-42"));
  // The remote terminal started with the local size, and follows a change.
  type("stty size\r");
  ASSERT_TRUE(see("40 120"));
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  // The resize is sent as the signal arrives, before the keys typed next.
  type("stty size\r");
  ASSERT_TRUE(see("30 100"));
  type("\x1d");
  ASSERT_TRUE(see("detached from terminal 1"));
  type("terms\r");
  ASSERT_TRUE(see("  1  " + home_.string()));
  // A second terminal opens where browsing is, or in a directory named
  // from there.
  fs::create_directories(home_ / "sub");
  type("cd sub\r");
  ASSERT_TRUE(see(home_.string() + "/sub"));
  type("term\r");
  ASSERT_TRUE(see("terminal 2 in " + home_.string() + "/sub: attached"));
  type("\x1d");
  ASSERT_TRUE(see("detached from terminal 2"));
  type("term missing\r");
  ASSERT_TRUE(see("term: missing: "));
  type("term 1\r");
  ASSERT_TRUE(see("attached"));
  type("exit 3\r");
  ASSERT_TRUE(see("the shell exited with code 3"));
  ASSERT_TRUE(see("corvane> "));
}

TEST_F(DevRelayConsole, TerminalOpenedElsewhereIsAdoptedNotPrintedChunkByChunk) {
  type("{\"type\":\"CREATE_PTY\",\"pty_id\":5}\r");
  ASSERT_TRUE(see("terminal 5 is running on the agent; term 5 attaches"));
  type("term 5\r");
  ASSERT_TRUE(see("Ctrl-] detaches"));
  type("echo five-$((2+3))\r");
  ASSERT_TRUE(see("five-5"));
  type("exit\r");
  ASSERT_TRUE(see("the shell exited with code 0"));
  EXPECT_EQ(screen().find("bytes of output"), std::string::npos);
}

TEST_F(DevRelayConsole, BrowseAndProbe) {
  writeFile(home_ / "notes.txt", "hello");
  fs::create_directories(home_ / "sub dir");
  struct Case {
    std::string line;
    std::vector<std::string> shown;
  };
  const std::vector<Case> kCases = {
      {"help", {"Commands", "forward LOCALPORT REMOTEPORT", "first file root: " + root_.string()}},
      {"ls", {"drwx", "sub dir/", "-rw", "5 B", "notes.txt"}},
      {"stat notes.txt", {"size:     5 bytes"}},
      {"cd \"sub dir\"", {home_.string() + "/sub dir"}},
      {"pwd", {home_.string() + "/sub dir"}},
      {"ls", {"(empty)"}},
      {"cd ..", {home_.string()}},
      {"cd /etc", {"cd: path outside directory root (access_denied)"}},
      {"ping", {"pong: "}},
      {"sys", {"cpu_count:"}},
      // The answer may come before the console says it sent the message.
      {"{\"type\":\"LIST_PTY\"}", {"agent: agent has 0 terminal(s)"}},
      {"nonsense", {"unknown command nonsense"}},
      {"exec true", {"exec: the agent does not allow commands. Start it with -allow-exec"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    type(c.line + "\r");
    for (const auto& s : c.shown) ASSERT_TRUE(see(s));
  }
  // Tab completes a command and then a remote name.
  type("pi\t\r");
  ASSERT_TRUE(see("pong: "));
  type("stat no\t\r");
  ASSERT_TRUE(see("5 bytes"));
}

TEST_F(DevRelayConsole, PushThenPullGivesBackTheSameBytes) {
  std::string content;
  for (unsigned i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7919U % 251U));
  const fs::path local = dir_.path() / "my files" / "src.bin";
  writeFile(local, content);
  // A relative remote path lands below the file root; a quoted local path
  // may hold spaces.
  type("push \"" + local.string() + "\" in.bin\r");
  ASSERT_TRUE(see("relative to the agent's file root " + root_.string()));
  ASSERT_TRUE(see("pushed 293.0 KiB"));
  ASSERT_TRUE(see("sha256 "));
  EXPECT_EQ(readFile(root_ / "in.bin"), content);
  const fs::path back = dir_.path() / "my files" / "back.bin";
  type("pull in.bin \"" + back.string() + "\"\r");
  ASSERT_TRUE(see("pulled 293.0 KiB"));
  EXPECT_EQ(readFile(back), content);
  // No temporary file is left beside the pulled one.
  for (const auto& e : fs::directory_iterator(back.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".devrelay-"), std::string::npos) << e.path();
  }
  struct Case {
    std::string line;
    std::string shown;
  };
  const std::vector<Case> kCases = {
      {"push", "usage: push LOCAL REMOTE"},
      {"push " + (dir_.path() / "missing").string() + " x", "No such file or directory"},
      {"push \"" + local.string() + "\" /etc/corvane-x", "path_outside_root"},
      {"pull absent.bin " + (dir_.path() / "absent").string(), "pull failed: refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    type(c.line + "\r");
    ASSERT_TRUE(see(c.shown));
  }
}

// A loopback HTTP server of one answer per connection.
class TinyServer {
 public:
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        const std::string body = "hello through " + req.substr(0, req.find('\r'));
        const std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body;
        (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// A port free a moment ago on 127.0.0.1.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string httpGet(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /x HTTP/1.0\r\nHost: localhost\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST_F(DevRelayConsole, ForwardCarriesAnHttpRequestToTheAgentsLoopback) {
  TinyServer server;
  const std::uint16_t local = freePort();
  type("forward " + std::to_string(local) + " " + std::to_string(server.port()) + "\r");
  ASSERT_TRUE(see("forwarding 127.0.0.1:" + std::to_string(local)));
  for (int i = 0; i < 2; ++i) {
    const std::string answer = httpGet(local);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("hello through GET /x HTTP/1.0"), std::string::npos) << answer;
  }
  type("forwards\r");
  ASSERT_TRUE(see("-> agent port " + std::to_string(server.port()) + "  2 connection(s)"));
  type("unforward " + std::to_string(local) + "\r");
  ASSERT_TRUE(see("stopped forwarding"));
  EXPECT_EQ(httpGet(local), "");
}

TEST_F(DevRelayConsole, CommandAgainstAnAgentThatWentAwaySaysSo) {
  ::kill(agent_, SIGKILL);
  ::waitpid(agent_, nullptr, 0);
  agent_ = -1;
  type("ls\r");
  ASSERT_TRUE(see("ls: ", 60s));
  const std::string why = restOfLine();
  EXPECT_TRUE(why.find("did not answer") != std::string::npos ||
              why.find("went away") != std::string::npos ||
              why.find("no agent connected") != std::string::npos)
      << why;
  // The loss shows once the connection's idle time runs out, before or
  // after the answer above.
  ASSERT_TRUE(waitUntil([&] { return screen().find("agent lost") != std::string::npos; }, 60s))
      << screen();
  type("term\r");
  ASSERT_TRUE(see("term: no agent connected"));
  // The console still answers and leaves on request.
  type("quit\r");
  int st = 0;
  ASSERT_EQ(::waitpid(relay_, &st, 0), relay_);
  relay_ = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

class DevRelayConsoleWithExec : public DevRelayConsole {
 protected:
  void SetUp() override { startRelay({"-allow-exec"}); }
};

TEST_F(DevRelayConsoleWithExec, ExecStreamsOutputAndShowsTheExitCode) {
  type("exec sh -c \"echo to-out; echo to-err >&2; exit 5\"\r");
  ASSERT_TRUE(see("to-out"));
  ASSERT_TRUE(see("[exit code 5"));
  EXPECT_NE(screen().find("to-err"), std::string::npos);
  // Ctrl-C stops a running command.
  type("exec sleep 60\r");
  ASSERT_TRUE(see("Ctrl-C stops it]"));
  type("\x03");
  ASSERT_TRUE(see("cancelling"));
  ASSERT_TRUE(see("cancelled"));
  type("exec /nonexistent/program\r");
  ASSERT_TRUE(see("exec: refused: spawn_failed"));
}

}  // namespace
