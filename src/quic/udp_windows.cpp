// UDP, wake-up and wait on Windows: Winsock with one datagram per call, an
// event the socket signals when a datagram comes (WSAEventSelect), a second
// event for the wake-up, and WSAWaitForMultipleEvents.
#include <mswsock.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/win32.h"
#include "quic/udp.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace corvane::quic::detail {

namespace {

constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kRecvBufSize = UdpSocket::kMaxDatagram;  // one packet per datagram here
constexpr int kSocketBuffer = 4 << 20;

base::Error socketError(std::string_view what) {
  return base::windowsError(std::string(what), static_cast<DWORD>(::WSAGetLastError()));
}

SOCKET sockOf(std::intptr_t h) { return static_cast<SOCKET>(h); }
WSAEVENT eventOf(std::intptr_t h) { return reinterpret_cast<WSAEVENT>(h); }

// Winsock is started once per process and left running until it exits.
base::Status startWinsock() {
  static int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return base::windowsError("WSAStartup", static_cast<DWORD>(rc));
  return base::ok();
}

}  // namespace

std::string resolveErrorText(int code) { return ::gai_strerrorA(code); }

std::size_t loopbackDatagramLimit(const sockaddr* addr, SocketLength len) {
  // The loopback interface has no link beneath it: a datagram goes whole
  // up to the protocol's own limit.
  if (!isLoopback(addr, len)) return 0;
  return addr->sa_family == AF_INET6 ? 65487 : 65507;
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
  if (fd_ != -1) ::closesocket(sockOf(fd_));
  fd_ = -1;
}

base::Result<UdpSocket> UdpSocket::open(int family) {
  CORVANE_RETURN_IF_ERROR(startWinsock());
  const SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return socketError("socket");
  UdpSocket sock(static_cast<std::intptr_t>(s));
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking) != 0) {
    return socketError("ioctlsocket");
  }
  for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
    ::setsockopt(s, SOL_SOCKET, opt, reinterpret_cast<const char*>(&kSocketBuffer),
                 sizeof kSocketBuffer);
  }
  // A datagram the peer's system refused (ICMP port unreachable) would
  // otherwise make the next receive fail with WSAECONNRESET.
  BOOL off = FALSE;
  DWORD ignored = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
  return sock;
}

base::Status UdpSocket::bind(const sockaddr* addr, SocketLength len) {
  if (::bind(sockOf(fd_), addr, len) != 0) {
    return base::Error(base::windowsErrorText(static_cast<DWORD>(::WSAGetLastError())));
  }
  return base::ok();
}

base::Status UdpSocket::connect(const sockaddr* addr, SocketLength len) {
  if (::connect(sockOf(fd_), addr, len) != 0) {
    return base::Error(base::windowsErrorText(static_cast<DWORD>(::WSAGetLastError())));
  }
  return base::ok();
}

base::Status UdpSocket::localAddress(sockaddr_storage& addr, SocketLength& len) const {
  len = sizeof addr;
  if (::getsockname(sockOf(fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return socketError("getsockname");
  }
  return base::ok();
}

void UdpSocket::send(const sockaddr* to, SocketLength toLen, const std::uint8_t* data,
                     std::size_t len, std::size_t segment) {
  for (std::size_t off = 0; off < len; off += segment) {
    const int n = static_cast<int>(std::min(segment, len - off));
    const char* p = reinterpret_cast<const char*>(data + off);
    int attempts = 0;
    for (;;) {
      const int rc = to != nullptr ? ::sendto(sockOf(fd_), p, n, 0, to, toLen)
                                   : ::send(sockOf(fd_), p, n, 0);
      if (rc != SOCKET_ERROR) break;
      if (::WSAGetLastError() == WSAEWOULDBLOCK && attempts++ < 3) {
        WSAPOLLFD pfd{sockOf(fd_), POLLWRNORM, 0};
        ::WSAPoll(&pfd, 1, 10);
        continue;
      }
      break;  // lost; the peer's loss recovery covers it
    }
  }
}

// --- ReceiveBatch ----------------------------------------------------------

struct ReceiveBatch::State {
  std::unique_ptr<std::uint8_t[]> bufs;
  std::vector<sockaddr_storage> addrs = std::vector<sockaddr_storage>(kRecvBatch);
  std::vector<Datagram> got;
  std::size_t received = 0;
};

ReceiveBatch::ReceiveBatch() : state_(std::make_unique<State>()) {}
ReceiveBatch::~ReceiveBatch() = default;

std::size_t ReceiveBatch::receive(UdpSocket& sock) {
  State& s = *state_;
  if (!s.bufs) s.bufs = std::make_unique_for_overwrite<std::uint8_t[]>(kRecvBatch * kRecvBufSize);
  s.got.clear();
  s.received = 0;
  while (s.received < kRecvBatch) {
    std::uint8_t* buf = s.bufs.get() + s.received * kRecvBufSize;
    sockaddr_storage& from = s.addrs[s.received];
    int fromLen = sizeof from;
    const int n = ::recvfrom(sockOf(sock.native()), reinterpret_cast<char*>(buf),
                             static_cast<int>(kRecvBufSize), 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLen);
    if (n == SOCKET_ERROR) {
      const int err = ::WSAGetLastError();
      // A datagram longer than the buffer is cut short: left out.
      if (err == WSAEMSGSIZE || err == WSAECONNRESET) {
        ++s.received;
        continue;
      }
      break;  // WSAEWOULDBLOCK: nothing more waiting
    }
    s.got.push_back(Datagram{buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n),
                             reinterpret_cast<const sockaddr*>(&from), fromLen});
    ++s.received;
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

// handle_ is the wake-up event; handle2_ the event the socket signals,
// bound to the socket on the first wait.
Waker::~Waker() {
  if (handle_ != -1) ::WSACloseEvent(eventOf(handle_));
  if (handle2_ != -1) ::WSACloseEvent(eventOf(handle2_));
}

base::Status Waker::open() {
  CORVANE_RETURN_IF_ERROR(startWinsock());
  WSAEVENT wake = ::WSACreateEvent();
  if (wake == WSA_INVALID_EVENT) return socketError("WSACreateEvent");
  handle_ = reinterpret_cast<std::intptr_t>(wake);
  WSAEVENT readable = ::WSACreateEvent();
  if (readable == WSA_INVALID_EVENT) return socketError("WSACreateEvent");
  handle2_ = reinterpret_cast<std::intptr_t>(readable);
  return base::ok();
}

bool Waker::valid() const { return handle_ != -1; }

void Waker::wake() { ::WSASetEvent(eventOf(handle_)); }

void waitReadable(UdpSocket& sock, Waker& waker, std::chrono::nanoseconds timeout) {
  WSAEVENT readable = eventOf(waker.handle2_);
  // Re-armed before every wait: FD_READ is signalled again while datagrams
  // remain, so none waiting is missed.
  ::WSAEventSelect(sockOf(sock.native()), readable, FD_READ);
  WSAEVENT events[2] = {eventOf(waker.handle_), readable};
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  const DWORD wait = ::WSAWaitForMultipleEvents(2, events, FALSE, static_cast<DWORD>(ms), FALSE);
  if (wait == WSA_WAIT_EVENT_0) ::WSAResetEvent(events[0]);
  ::WSAResetEvent(readable);
}

}  // namespace corvane::quic::detail
