// The console's listening socket on POSIX: accept waits in poll together
// with a pipe that stop() closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/handle.h"
#include "listener.h"

namespace corvane::devrelay {

namespace {

base::Error sysError(std::string_view what, int err) {
  return base::Error(std::string(what) + ": " + std::strerror(err));
}

class PosixListener final : public LoopbackListener {
 public:
  PosixListener(base::UniqueFd fd, std::uint16_t port, base::UniqueFd stopRead,
                base::UniqueFd stopWrite)
      : fd_(std::move(fd)),
        port_(port),
        stopRead_(std::move(stopRead)),
        stopWrite_(std::move(stopWrite)) {}

  std::uint16_t port() const override { return port_; }

  base::Result<std::unique_ptr<transport::TcpConn>> accept() override {
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return sysError("poll", errno);
      }
      if (fds[1].revents != 0) return base::Error(base::kClosed);
      if ((fds[0].revents & POLLIN) == 0) continue;
      // The listener is non-blocking, so that a connection withdrawn
      // between poll and accept leaves us waiting again, not stuck; the
      // accepted socket is blocking.
      const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return transport::adoptSocket(static_cast<std::uintptr_t>(c));
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        continue;
      }
      return sysError("accept", errno);
    }
  }

  // Closing the write end wakes every poll on the read end, now and later.
  void stop() override { stopWrite_.reset(); }

 private:
  const base::UniqueFd fd_;
  const std::uint16_t port_;
  const base::UniqueFd stopRead_;
  base::UniqueFd stopWrite_;
};

}  // namespace

base::Result<std::unique_ptr<LoopbackListener>> listenLoopback(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return sysError("socket", errno);
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 64) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Error(std::strerror(errno));
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return sysError("pipe", errno);
  return std::unique_ptr<LoopbackListener>(std::make_unique<PosixListener>(
      std::move(fd), ntohs(addr.sin_port), base::UniqueFd(p[0]), base::UniqueFd(p[1])));
}

}  // namespace corvane::devrelay
