#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/handle.h"
#include "signals.h"

namespace corvane::cmd {

namespace {

// The signals are blocked in every thread and read from a signalfd by one
// watcher thread, so no handler ever runs in the middle of other code. An
// eventfd wakes the watcher when the canceller is destroyed.
class PosixSignalCanceller final : public SignalCanceller {
 public:
  PosixSignalCanceller(base::Context ctx, sigset_t set, base::UniqueFd sigFd, base::UniqueFd wakeFd)
      : set_(set), sigFd_(std::move(sigFd)), wakeFd_(std::move(wakeFd)) {
    thread_ = std::jthread([this, ctx] { watch(ctx); });
  }

  ~PosixSignalCanceller() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
    thread_.join();
    ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }

 private:
  void watch(const base::Context& ctx) {
    pollfd fds[2] = {{sigFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        if (::read(sigFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          ctx.cancel();
        }
      }
    }
  }

  sigset_t set_;
  base::UniqueFd sigFd_;
  base::UniqueFd wakeFd_;
  std::jthread thread_;
};

base::Error sysError(std::string_view op) {
  return base::Error(std::string(op) + ": " + std::strerror(errno));
}

}  // namespace

base::Result<std::unique_ptr<SignalCanceller>> SignalCanceller::start(base::Context ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked before any other thread starts, so all threads inherit the mask.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return sysError("pthread_sigmask");
  base::UniqueFd sigFd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!sigFd) return sysError("signalfd");
  base::UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC));
  if (!wakeFd) return sysError("eventfd");
  return std::unique_ptr<SignalCanceller>(
      new PosixSignalCanceller(std::move(ctx), set, std::move(sigFd), std::move(wakeFd)));
}

}  // namespace corvane::cmd
