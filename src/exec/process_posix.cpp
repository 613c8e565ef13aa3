// Process control on POSIX systems.
//
// Stand-ins for the Windows pieces: the command leads a process group of its
// own, which plays both the job object (killTree sends SIGKILL to the group)
// and the console process group (the request to stop is SIGTERM to the
// group, as the console break goes to the group there). A command killed by
// a signal reports 128 plus the signal's number, as shells do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/handle.h"
#include "exec/env.h"
#include "exec/process.h"

namespace corvane::exec {

using base::Error;
using base::UniqueFd;

namespace {

// The capacity asked for each output pipe.
constexpr int kPipeBytes = 1 << 20;

// How often a graceful stop tests whether the process has gone.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

Error sysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string agentCwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// The program's path: a bare name is looked up on the agent's PATH (not the
// request's); a relative path is taken from the agent's working directory,
// whatever directory the command runs in.
base::Result<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (program.front() == '/') return program;
    return agentCwd() + "/" + program;
  }
  const char* pathVar = std::getenv("PATH");
  std::string path;
  if (pathVar != nullptr) {
    path = pathVar;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // the current directory is no place to find programs
    if (dir.front() != '/') dir = agentCwd() + "/" + dir;
    std::string candidate = dir + "/" + program;
    if (executableFile(candidate)) return candidate;
  }
  return Error("program \"" + program + "\" not found on PATH");
}

// A descriptor above standard error, close-on-exec: the child's standard
// descriptors are then set up from descriptors none of them can be.
base::Result<UniqueFd> aboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return sysError("fcntl", errno);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd r, w;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return sysError("pipe", errno);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  CORVANE_ASSIGN_OR_RETURN(r, aboveStdio(std::move(r)));
  CORVANE_ASSIGN_OR_RETURN(w, aboveStdio(std::move(w)));
  // Room for many chunks, so a busy command keeps writing while a chunk is
  // on its way instead of waking the pump for every page; a failure (a
  // per-user limit) leaves the default size.
  [[maybe_unused]] const int sized = ::fcntl(r.get(), F_SETPIPE_SZ, kPipeBytes);
  return Pipe{std::move(r), std::move(w)};
}

std::uint32_t exitStatus(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128U + static_cast<std::uint32_t>(WTERMSIG(status));
  return 0;
}

}  // namespace

struct Command::Impl {
  pid_t pid = -1;
  UniqueFd out, err;
  UniqueFd wake;  // an eventfd: readable once stopOutput() was called
  bool attached = false;  // the group is the unit killTree ends
  std::mutex mu;          // guards the two below
  bool reaped = false;
  std::uint32_t status = 0;
};

Command::Command(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Command::~Command() {
  bool reaped = false;
  {
    std::lock_guard lock(impl_->mu);
    reaped = impl_->reaped;
  }
  if (!reaped) {
    killTree(*this);
    [[maybe_unused]] const std::uint32_t st = wait();
  }
}

std::int64_t Command::pid() const { return impl_->pid; }

base::Result<std::size_t> Command::read(Output which, std::span<std::uint8_t> buf) {
  const int fd = which == Output::kStdout ? impl_->out.get() : impl_->err.get();
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {impl_->wake.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if ((fds[1].revents & POLLIN) != 0) return Error(base::kCanceled);
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return Error(base::kEOF);
    if (errno == EINTR || errno == EAGAIN) continue;
    return sysError("read", errno);
  }
}

void Command::stopOutput() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
}

void Command::waitExit() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return;  // ECHILD: collected already (or by the system)
  }
}

std::uint32_t Command::wait() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return impl_->status;
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(impl_->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  impl_->reaped = true;
  impl_->status = r == impl_->pid ? exitStatus(status) : 0;
  return impl_->status;
}

base::Result<std::unique_ptr<Command>> startCommand(const CommandSpec& spec) {
  if (spec.argv.empty() || spec.argv.front().empty()) return Error("no program");
  CORVANE_ASSIGN_OR_RETURN(const std::string program, resolveProgram(spec.argv.front()));
  const std::string fail = "start " + program + ": ";

  // Everything the child gets is built before the spawn.
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = mergeEnv(spec.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  CORVANE_ASSIGN_OR_RETURN(Pipe out, makePipe());
  CORVANE_ASSIGN_OR_RETURN(Pipe err, makePipe());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return Error::wrap(fail, sysError("eventfd", errno));

  posix_spawn_file_actions_t fa;
  if (const int e = ::posix_spawn_file_actions_init(&fa); e != 0) {
    return Error::wrap(fail, sysError("posix_spawn_file_actions_init", e));
  }
  posix_spawnattr_t attr;
  if (const int e = ::posix_spawnattr_init(&attr); e != 0) {
    ::posix_spawn_file_actions_destroy(&fa);
    return Error::wrap(fail, sysError("posix_spawnattr_init", e));
  }
  int rc = 0;
  // Standard input is empty; the outputs go to the pipes; every other
  // descriptor, including any a library opened without close-on-exec, stays
  // with the agent.
  rc = rc != 0 ? rc : ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  rc = rc != 0 ? rc : ::posix_spawn_file_actions_adddup2(&fa, out.w.get(), 1);
  rc = rc != 0 ? rc : ::posix_spawn_file_actions_adddup2(&fa, err.w.get(), 2);
  if (!spec.cwd.empty()) {
    rc = rc != 0 ? rc : ::posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  }
  rc = rc != 0 ? rc : ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // A group of its own, led by the command. The agent blocks the signals it
  // waits for; the command starts with none blocked and every disposition at
  // its default.
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  rc = rc != 0 ? rc
               : ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF);
  rc = rc != 0 ? rc : ::posix_spawnattr_setpgroup(&attr, 0);
  rc = rc != 0 ? rc : ::posix_spawnattr_setsigmask(&attr, &none);
  rc = rc != 0 ? rc : ::posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::wrap(fail, Error(std::strerror(rc)));

  auto impl = std::make_unique<Command::Impl>();
  impl->pid = pid;
  impl->out = std::move(out.r);
  impl->err = std::move(err.r);
  impl->wake = std::move(wake);
  return std::make_unique<Command>(std::move(impl));
}

void attachProcess(Command& cmd) { cmd.impl().attached = true; }

void releaseProcess(Command& cmd) { cmd.impl().attached = false; }

void terminateProcess(Command& cmd, std::chrono::milliseconds grace, bool force) {
  Command::Impl& c = cmd.impl();
  {
    std::lock_guard lock(c.mu);
    if (c.reaped) return;
  }
  if (!force) {
    // A failure costs the grace period and ends in the kill.
    [[maybe_unused]] const int r = ::killpg(c.pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
      if (!processAlive(c.pid)) return;
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  killTree(cmd);
}

void killTree(Command& cmd) {
  Command::Impl& c = cmd.impl();
  // Only the run task collects the process, so its identifier (and the
  // group's, which is the same) cannot be reused under us here.
  {
    std::lock_guard lock(c.mu);
    if (c.reaped) return;
  }
  if (c.attached && ::killpg(c.pid, SIGKILL) == 0) return;
  [[maybe_unused]] const int r = ::kill(c.pid, SIGKILL);
}

bool processAlive(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    return info.si_pid == 0;  // no state change yet: still running
  }
  // Not a child of the agent: all that can be asked is whether it exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool isDirectory(const std::string& path) {
  // Only absolute paths name a place here; a drive-letter form names nothing.
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace corvane::exec
