// The local endpoint on POSIX: a Unix stream socket that only the agent's
// own user can reach.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/path.h"
#include "ipc/endpoint.h"

namespace corvane::ipc {

namespace {

using base::Error;
using base::Result;
using base::Status;
using base::UniqueFd;

// Connections waiting to be accepted; a burst beyond this is refused by the
// kernel and the tool retries, so it only has to cover ordinary bursts.
constexpr int kBacklog = 64;

std::uint32_t selfUid(const Credentials& c) {
  return c.self ? c.self() : static_cast<std::uint32_t>(::getuid());
}

Result<std::uint32_t> kernelPeerUid(base::NativeHandle h) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(h), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::osError("getsockopt SO_PEERCRED", "", errno);
  }
  return static_cast<std::uint32_t>(cred.uid);
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error("IPC path is too long for a socket: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Milliseconds to wait in poll() until deadline; -1 without one.
int pollTimeout(std::optional<Conn::Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Conn::Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

class PosixConn final : public Conn {
 public:
  explicit PosixConn(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (closed_.load()) return Error(base::kClosed);
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return closed_.load() ? Error(base::kClosed) : Error(base::kEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::osError("read", "", errno);
      CORVANE_RETURN_IF_ERROR(waitFor(POLLIN));
    }
  }

  Status write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      if (closed_.load()) return Error(base::kClosed);
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::osError("write", "", errno);
      CORVANE_RETURN_IF_ERROR(waitFor(POLLOUT));
    }
    return base::ok();
  }

  void setDeadline(Clock::time_point deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    // Wakes a reader or writer waiting in poll(); the descriptor itself is
    // closed with the object, when nobody can be using it any more.
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  void closeWrite() override { ::shutdown(fd_.get(), SHUT_WR); }

 private:
  Status waitFor(short events) {
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard lock(mu_);
      deadline = deadline_;
    }
    pollfd p{fd_.get(), events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, pollTimeout(deadline));
      if (r > 0) return base::ok();
      if (r == 0) return Error(kConnDeadline);
      if (errno != EINTR) return base::osError("poll", "", errno);
    }
  }

  UniqueFd fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> deadline_;  // guarded by mu_
};

class PosixListener final : public Listener {
 public:
  PosixListener(UniqueFd fd, UniqueFd wakeRead, UniqueFd wakeWrite, std::string path, dev_t dev,
                ino_t ino, Credentials creds)
      : fd_(std::move(fd)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        path_(std::move(path)),
        dev_(dev),
        ino_(ino),
        creds_(std::move(creds)) {}

  ~PosixListener() override { close(); }

  Result<std::unique_ptr<Conn>> accept() override {
    for (;;) {
      if (closed_.load()) return Error(base::kClosed);
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::osError("poll", path_, errno);
      }
      if (closed_.load()) return Error(base::kClosed);
      if ((p[0].revents & POLLIN) == 0) {
        if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
          return Error("IPC listener failed: " + path_);
        }
        continue;
      }
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) {
        // A connection that went away before it was taken, or a passing
        // shortage: the next one may well work.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO ||
            errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            base::log().warn("local connection not accepted",
                             {base::errAttr(base::osError("accept", path_, errno))});
            // Without a free descriptor the pending connection stays
            // readable; a short pause keeps this from spinning.
            pollfd none{wakeRead_.get(), POLLIN, 0};
            [[maybe_unused]] const int w = ::poll(&none, 1, 100);
          }
          continue;
        }
        return base::osError("accept", path_, errno);
      }
      auto uid = creds_.peer ? creds_.peer(c.get()) : kernelPeerUid(c.get());
      const std::uint32_t self = selfUid(creds_);
      if (!uid || *uid != self) {
        base::log().warn("local connection of another user refused",
                         {{"peer_uid", uid ? std::to_string(*uid) : uid.error().text()},
                          {"uid", std::to_string(self)}});
        continue;  // c closes here
      }
      return std::unique_ptr<Conn>(new PosixConn(std::move(c)));
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
    // The socket file goes with the listener, unless another endpoint has
    // taken the path meanwhile.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }

 private:
  UniqueFd fd_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  const Credentials creds_;
  std::atomic<bool> closed_{false};
};

// The socket's directory: made 0700 when missing; otherwise it must belong
// to the agent's user and be closed to writers of group and others, or
// another user could replace the socket under the tools' feet.
Status checkDirectory(const std::string& dir, std::uint32_t self) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::osError("stat", dir, errno);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::osError("mkdir", dir, errno);
    }
    if (::stat(dir.c_str(), &st) != 0) return base::osError("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error("IPC directory is not a directory: " + dir);
  if (st.st_uid != self) return Error("IPC directory is owned by another user: " + dir);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error("IPC directory is writable by group or others: " + dir);
  }
  return base::ok();
}

Error inUse(const std::string& path) {
  return Error::withText(kEndpointInUse, std::string(kEndpointInUse.text) + ": " + path);
}

// An existing socket file at path: in use when a listener answers, else
// left by an endpoint that is gone, and removed.
Status takeOver(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::ok();
    return base::osError("lstat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return Error("IPC path exists and is not a socket: " + path);
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return base::osError("socket", path, errno);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
      errno == EAGAIN) {
    // EAGAIN: a live listener whose backlog is full.
    return inUse(path);
  }
  if (errno != ECONNREFUSED) return base::osError("connect", path, errno);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::osError("unlink", path, errno);
  base::log().info("stale IPC socket removed", {{"path", path}});
  return base::ok();
}

}  // namespace

Result<std::unique_ptr<Listener>> listen(const std::string& path, const Credentials& creds) {
  if (!base::isAbsolute(path)) return Error("IPC path must be absolute: " + path);
  CORVANE_ASSIGN_OR_RETURN(const sockaddr_un addr, socketAddress(path));
  const std::string clean = base::cleanPath(path);
  const std::string dir = clean.substr(0, std::max<std::size_t>(clean.rfind('/'), 1));
  CORVANE_RETURN_IF_ERROR(checkDirectory(dir, selfUid(creds)));
  CORVANE_RETURN_IF_ERROR(takeOver(path, addr));

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::osError("socket", path, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EADDRINUSE) {
      // Another agent took the path between the check and the bind.
      return inUse(path);
    }
    return base::osError("bind", path, errno);
  }
  // Nobody can connect before listen(), so the mode is in place before the
  // first connection; the peer check below is the last word anyway.
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::osError("chmod", path, err);
  }
  if (::listen(fd.get(), kBacklog) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::osError("listen", path, err);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::osError("pipe", "", err);
  }
  return std::unique_ptr<Listener>(new PosixListener(std::move(fd), UniqueFd(wake[0]),
                                                     UniqueFd(wake[1]), path, st.st_dev,
                                                     st.st_ino, creds));
}

Result<std::unique_ptr<Conn>> dial(const std::string& path) {
  CORVANE_ASSIGN_OR_RETURN(const sockaddr_un addr, socketAddress(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::osError("socket", path, errno);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    return base::osError("connect", path, errno);
  }
  return std::unique_ptr<Conn>(new PosixConn(std::move(fd)));
}

}  // namespace corvane::ipc
