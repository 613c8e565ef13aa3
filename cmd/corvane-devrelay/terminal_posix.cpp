#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "terminal.h"

namespace corvane::devrelay {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<WindowSize> windowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return WindowSize{ws.ws_col, ws.ws_row};
}

struct RawMode::Saved {
  termios tio{};
};

base::Result<std::unique_ptr<RawMode>> RawMode::enter(int fd, Kind kind) {
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(fd, &saved->tio) != 0) {
    return base::Error(std::string("tcgetattr: ") + std::strerror(errno));
  }
  termios raw = saved->tio;
  if (kind == Kind::kPassThrough) {
    ::cfmakeraw(&raw);
  } else {
    // No echo, no line buffering, and interrupt keys arrive as bytes: the
    // console decides what Ctrl-C means (drop the line, stop a command).
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cflag |= CS8;
  }
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSADRAIN, &raw) != 0) {
    return base::Error(std::string("tcsetattr: ") + std::strerror(errno));
  }
  return std::unique_ptr<RawMode>(new RawMode(fd, std::move(saved)));
}

RawMode::RawMode(int fd, std::unique_ptr<Saved> saved) : fd_(fd), saved_(std::move(saved)) {}

RawMode::~RawMode() { ::tcsetattr(fd_, TCSADRAIN, &saved_->tio); }

base::Result<std::unique_ptr<Signals>> Signals::open() {
  sigset_t set;
  sigemptyset(&set);
  // A shell may have started us with interrupts ignored (a background job):
  // restore the default so they reach the descriptor.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) {
    ::signal(sig, SIG_DFL);
    sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd) return base::Error(std::string("signalfd: ") + std::strerror(errno));
  return std::unique_ptr<Signals>(new Signals(std::move(fd)));
}

Signals::Kind Signals::take() {
  signalfd_siginfo info{};
  const ssize_t r = ::read(fd_.get(), &info, sizeof info);
  if (r != static_cast<ssize_t>(sizeof info)) return Kind::kOther;
  if (info.ssi_signo == SIGWINCH) return Kind::kWindowChanged;
  return Kind::kStop;
}

}  // namespace corvane::devrelay
