// UDP, wake-up and wait on Linux: recvmmsg with receive offload (UDP_GRO),
// sendmsg with segmentation offload (UDP_SEGMENT), an eventfd and ppoll.
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/handle.h"
#include "quic/udp.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace corvane::quic::detail {

namespace {

// Datagrams taken per system call. With receive offload one of them may
// hold up to 64 KiB of same-sized packets.
constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kRecvBufSize = 65536;
static_assert(kRecvBufSize >= UdpSocket::kMaxDatagram);
// Socket buffers: with the default 208 KiB, loopback bursts overflow and
// drop a large share of packets; 4 MiB carries a fast link's bursts.
constexpr int kSocketBuffer = 4 << 20;

base::Error sysError(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

int fdOf(std::intptr_t h) { return static_cast<int>(h); }

void setSocketBuffers(int fd) {
  for (int opt : {SO_SNDBUFFORCE, SO_RCVBUFFORCE}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      // Without CAP_NET_ADMIN the plain options apply, capped by the system.
      const int plain = opt == SO_SNDBUFFORCE ? SO_SNDBUF : SO_RCVBUF;
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

void enableReceiveOffload(int fd) {
  // Same-flow packets arrive coalesced, one copy per burst instead of one
  // per packet. Kernels without it deliver packets one by one.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
}

// Set once a segmented send failed for want of offload: one packet per
// send from then on.
std::atomic<bool> gsoOff{false};

}  // namespace

std::string resolveErrorText(int code) { return ::gai_strerror(code); }

std::size_t loopbackDatagramLimit(const sockaddr* addr, SocketLength len) {
  if (!isLoopback(addr, len)) return 0;
  // The route's MTU, as a socket connected to addr sees it (the loopback
  // device's, 64 KiB unless set otherwise), less the IP and UDP headers.
  const base::UniqueFd fd(::socket(addr->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  int mtu = 0;
  socklen_t mtuLen = sizeof mtu;
  const bool v6 = addr->sa_family == AF_INET6;
  const bool got = ::connect(fd.get(), addr, len) == 0 &&
                   ::getsockopt(fd.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU,
                                &mtu, &mtuLen) == 0;
  const int headers = v6 ? 48 : 28;
  if (!got || mtu <= headers) return 0;
  return std::min(static_cast<std::size_t>(mtu - headers), UdpSocket::kMaxDatagram);
}

// --- UdpSocket -------------------------------------------------------------

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fdOf(fd_));
  fd_ = -1;
}

base::Result<UdpSocket> UdpSocket::open(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  setSocketBuffers(fd);
  enableReceiveOffload(fd);
  return UdpSocket(fd);
}

base::Status UdpSocket::bind(const sockaddr* addr, SocketLength len) {
  if (::bind(fdOf(fd_), addr, len) != 0) return base::Error(std::strerror(errno));
  return base::ok();
}

base::Status UdpSocket::connect(const sockaddr* addr, SocketLength len) {
  if (::connect(fdOf(fd_), addr, len) != 0) return base::Error(std::strerror(errno));
  return base::ok();
}

base::Status UdpSocket::localAddress(sockaddr_storage& addr, SocketLength& len) const {
  len = sizeof addr;
  if (::getsockname(fdOf(fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return sysError("getsockname");
  }
  return base::ok();
}

void UdpSocket::send(const sockaddr* to, SocketLength toLen, const std::uint8_t* data,
                     std::size_t len, std::size_t segment) {
  std::size_t off = 0;
  while (off < len) {
    std::size_t total = std::min(len - off, segment);
    if (!gsoOff.load(std::memory_order_relaxed)) total = len - off;
    iovec iov{const_cast<std::uint8_t*>(data + off), total};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to != nullptr ? toLen : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    if (total > segment) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segSize = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &segSize, sizeof segSize);
    }
    int attempts = 0;
    for (;;) {
      if (::sendmsg(fdOf(fd_), &msg, 0) >= 0) break;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && attempts++ < 3) {
        pollfd p{fdOf(fd_), POLLOUT, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      if ((errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EMSGSIZE) &&
          total > segment) {
        // No segmentation offload here: send one packet at a time from now.
        if (errno != EMSGSIZE) gsoOff.store(true, std::memory_order_relaxed);
        total = segment;
        iov.iov_len = segment;
        msg.msg_control = nullptr;
        msg.msg_controllen = 0;
        continue;
      }
      break;  // lost; the peer's loss recovery covers it
    }
    off += total;
  }
}

// --- ReceiveBatch ----------------------------------------------------------

struct ReceiveBatch::State {
  // Left uninitialised: only the pages that datagrams land in become
  // resident, and they go back when the loop has been idle.
  std::unique_ptr<std::uint8_t[]> bufs;
  std::vector<sockaddr_storage> addrs = std::vector<sockaddr_storage>(kRecvBatch);
  std::vector<iovec> iovs = std::vector<iovec>(kRecvBatch);
  std::vector<mmsghdr> msgs = std::vector<mmsghdr>(kRecvBatch);
  struct Control {
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))];
  };
  std::vector<Control> controls = std::vector<Control>(kRecvBatch);
  std::vector<Datagram> got;
  std::size_t received = 0;
};

ReceiveBatch::ReceiveBatch() : state_(std::make_unique<State>()) {}
ReceiveBatch::~ReceiveBatch() = default;

std::size_t ReceiveBatch::receive(UdpSocket& sock) {
  State& s = *state_;
  if (!s.bufs) s.bufs = std::make_unique_for_overwrite<std::uint8_t[]>(kRecvBatch * kRecvBufSize);
  for (std::size_t i = 0; i < kRecvBatch; ++i) {
    s.iovs[i] = {s.bufs.get() + i * kRecvBufSize, kRecvBufSize};
    s.msgs[i] = {};
    s.msgs[i].msg_hdr.msg_name = &s.addrs[i];
    s.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    s.msgs[i].msg_hdr.msg_iov = &s.iovs[i];
    s.msgs[i].msg_hdr.msg_iovlen = 1;
    s.msgs[i].msg_hdr.msg_control = s.controls[i].buf;
    s.msgs[i].msg_hdr.msg_controllen = sizeof s.controls[i].buf;
  }
  int n = ::recvmmsg(fdOf(sock.native()), s.msgs.data(), static_cast<unsigned>(kRecvBatch),
                     MSG_DONTWAIT, nullptr);
  if (n < 0) n = 0;
  s.received = static_cast<std::size_t>(n);
  s.got.clear();
  for (std::size_t i = 0; i < s.received; ++i) {
    msghdr& h = s.msgs[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;
    const std::size_t len = s.msgs[i].msg_len;
    std::size_t seg = len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int gro = 0;
        std::memcpy(&gro, CMSG_DATA(cm), sizeof gro);
        if (gro > 0) seg = static_cast<std::size_t>(gro);
      }
    }
    s.got.push_back(Datagram{s.bufs.get() + i * kRecvBufSize, len, seg,
                             reinterpret_cast<const sockaddr*>(&s.addrs[i]), h.msg_namelen});
  }
  return s.got.size();
}

ReceiveBatch::Datagram ReceiveBatch::at(std::size_t i) const { return state_->got[i]; }

bool ReceiveBatch::full() const { return state_->received == kRecvBatch; }

void ReceiveBatch::release() {
  state_->got.clear();
  state_->bufs.reset();
}

// --- Waker and wait ----------------------------------------------------------

Waker::~Waker() {
  if (handle_ >= 0) ::close(fdOf(handle_));
}

base::Status Waker::open() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return sysError("eventfd");
  handle_ = fd;
  return base::ok();
}

bool Waker::valid() const { return handle_ >= 0; }

void Waker::wake() {
  const std::uint64_t one = 1;
  // A non-blocking eventfd write: it cannot wait, so it is safe under locks.
  [[maybe_unused]] const ssize_t n = ::write(fdOf(handle_), &one, sizeof one);
}

void waitReadable(UdpSocket& sock, Waker& waker, std::chrono::nanoseconds timeout) {
  pollfd fds[2] = {{fdOf(sock.native()), POLLIN, 0}, {fdOf(waker.handle_), POLLIN, 0}};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec tmo{static_cast<time_t>(secs.count()),
               static_cast<long>((timeout - secs).count())};
  ::ppoll(fds, 2, &tmo, nullptr);
  if (fds[1].revents & POLLIN) {
    std::uint64_t v;
    [[maybe_unused]] const ssize_t n = ::read(fdOf(waker.handle_), &v, sizeof v);
  }
}

}  // namespace corvane::quic::detail
