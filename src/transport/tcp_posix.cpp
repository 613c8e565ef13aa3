// Loopback TCP over POSIX sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/handle.h"
#include "transport/tcp.h"

namespace corvane::transport {

namespace {

base::Error sysError(std::string_view what, int err) {
  return base::Error(std::string(what) + ": " + std::strerror(err));
}

class PosixTcpConn final : public TcpConn {
 public:
  explicit PosixTcpConn(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return base::Error(base::kEOF);
      if (errno == EINTR) continue;
      return sysError("read tcp", errno);
    }
  }

  base::Status write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL: a service that went away is an error here, not SIGPIPE.
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("write tcp", errno);
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return base::ok();
  }

  std::size_t tryWrite(base::BytePieces pieces) override {
    iovec iov[kMaxWritePieces];
    std::size_t count = 0;
    for (const auto& p : pieces.first(std::min(pieces.size(), kMaxWritePieces))) {
      iov[count++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

  void closeWrite() override { (void)::shutdown(fd_.get(), SHUT_WR); }

  // shutdown, not close: closing a descriptor another thread is blocked on
  // neither wakes it reliably nor keeps the number from being reused.
  void abort() override { (void)::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  base::UniqueFd fd_;
};

// Milliseconds from now until t for poll, rounded up, at least 0.
int pollTimeout(std::chrono::steady_clock::time_point t) {
  const auto left = t - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

base::Result<std::unique_ptr<TcpConn>> connectLoopback(const base::Context& ctx,
                                                       std::uint16_t port,
                                                       std::chrono::milliseconds timeout) {
  if (base::Error e = ctx.err()) return e;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (const auto d = ctx.deadline()) deadline = std::min(deadline, *d);

  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return sysError("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string what = "dial tcp 127.0.0.1:" + std::to_string(port);

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return sysError(what, errno);
    // Cancellation of ctx wakes the poll through this eventfd.
    base::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return sysError("eventfd", errno);
    const int wakeFd = wake.get();
    const base::Context::OnEnd onStop(ctx, [wakeFd] {
      const std::uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    });
    for (;;) {
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wakeFd, POLLIN, 0}};
      const int n = ::poll(fds, 2, pollTimeout(deadline));
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("poll", errno);
      }
      if (fds[1].revents != 0 || ctx.done()) return ctx.err() ? ctx.err() : base::Error(base::kCanceled);
      if (fds[0].revents != 0) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        if (base::Error e = ctx.err()) return e;
        return base::Error::withText(base::kDeadlineExceeded, what + ": i/o timeout");
      }
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return sysError(what, errno);
    if (soErr != 0) return sysError(what, soErr);
  }

  // The copy tasks block in recv and send; abort() wakes them.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return sysError("fcntl", errno);
  }
  // Interactive protocols (terminals, RPC) go through the proxy: no Nagle
  // delay on small writes.
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<TcpConn>(std::make_unique<PosixTcpConn>(std::move(fd)));
}

std::unique_ptr<TcpConn> adoptSocket(std::uintptr_t socket) {
  return std::make_unique<PosixTcpConn>(base::UniqueFd(static_cast<int>(socket)));
}

}  // namespace corvane::transport
