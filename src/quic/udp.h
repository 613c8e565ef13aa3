// The QUIC layer's only contact with the operating system: one UDP socket,
// the wake-up of the loop that serves it, and the loop's wait for "a
// datagram came, we were woken, or the timer ran out". The rest of the
// package is the same on every platform.
//
// Batched and segmented I/O are used where the system offers them (Linux:
// recvmmsg with receive offload, sendmsg with segmentation offload); the
// portable form sends and receives one datagram per call. Callers do not
// see the difference: a send takes a run of equal-sized packets, a receive
// yields datagrams that may each hold several packets of one size.
//
// Threads: the loop thread owns the socket's I/O and the wait; wake() may
// be called from any thread, with locks held (it never blocks).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace corvane::quic::detail {

#ifdef _WIN32
using SocketLength = int;
#else
using SocketLength = socklen_t;
#endif

// The text of a getaddrinfo failure.
[[nodiscard]] std::string resolveErrorText(int code);

// Whether addr is one of this machine's loopback addresses (127.0.0.0/8,
// ::1, or 127.0.0.0/8 mapped into IPv6).
[[nodiscard]] inline bool isLoopback(const sockaddr* addr, SocketLength len) {
  if (addr->sa_family == AF_INET && static_cast<std::size_t>(len) >= sizeof(sockaddr_in)) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr) >> 24 == 127;
  }
  if (addr->sa_family == AF_INET6 && static_cast<std::size_t>(len) >= sizeof(sockaddr_in6)) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

// The largest UDP payload the path to addr carries whole, when addr is a
// loopback address (the path never leaves this machine, so its size is
// known exactly); 0 for any other address, whose path only discovery can
// measure, or when the system will not tell.
[[nodiscard]] std::size_t loopbackDatagramLimit(const sockaddr* addr, SocketLength len);

// A non-blocking UDP socket with large buffers; the peer's ICMP errors do
// not end it.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  [[nodiscard]] static base::Result<UdpSocket> open(int family);
  // bind and connect fail with the system's text alone: the caller names
  // the address.
  [[nodiscard]] base::Status bind(const sockaddr* addr, SocketLength len);
  // Fixes the peer: sends then go without an address, and only its
  // datagrams are received.
  [[nodiscard]] base::Status connect(const sockaddr* addr, SocketLength len);
  [[nodiscard]] base::Status localAddress(sockaddr_storage& addr, SocketLength& len) const;

  // Sends len bytes holding packets of segment bytes each (the last may be
  // shorter) to `to`, or to the connected peer when to is null. A packet
  // the system cannot take is dropped: the peer's loss recovery covers it.
  void send(const sockaddr* to, SocketLength toLen, const std::uint8_t* data, std::size_t len,
            std::size_t segment);
  // Most bytes, and most packets, one send may carry.
  static constexpr std::size_t kMaxSendBytes = 65000;
  static constexpr std::size_t kMaxSendSegments = 64;
  // Largest datagram a receive takes whole; peers are told not to send
  // larger ones.
#ifdef _WIN32
  // Room for a loopback path's packets, in buffers of one datagram each.
  static constexpr std::size_t kMaxDatagram = 16384;
#else
  static constexpr std::size_t kMaxDatagram = 65527;  // the most a QUIC peer may send
#endif

  [[nodiscard]] std::intptr_t native() const { return fd_; }

 private:
  explicit UdpSocket(std::intptr_t fd) : fd_(fd) {}
  void close();
  std::intptr_t fd_ = -1;
};

// Datagrams taken from a socket in one go. Their buffers are released when
// idle (release()) and come back on the next receive.
class ReceiveBatch {
 public:
  struct Datagram {
    const std::uint8_t* data;
    std::size_t len;
    std::size_t segment;  // packets in it are this long (the last may be shorter)
    const sockaddr* from;
    SocketLength fromLen;
  };

  ReceiveBatch();
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // Takes what is waiting on sock without blocking: the number of
  // datagrams (0 when none); a datagram cut short is left out.
  std::size_t receive(UdpSocket& sock);
  [[nodiscard]] Datagram at(std::size_t i) const;
  // True when the last receive filled the batch: more may be waiting.
  [[nodiscard]] bool full() const;
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Wakes the loop from another thread.
class Waker {
 public:
  Waker() = default;
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  [[nodiscard]] base::Status open();
  [[nodiscard]] bool valid() const;
  // Never blocks; wake-ups before the next wait are one.
  void wake();

 private:
  friend void waitReadable(UdpSocket& sock, Waker& waker, std::chrono::nanoseconds timeout);
  std::intptr_t handle_ = -1;
  std::intptr_t handle2_ = -1;  // a platform's second handle, if it needs one
};

// Returns when sock has a datagram, waker was woken (the wake-up is used
// up) or timeout passed, whichever comes first.
void waitReadable(UdpSocket& sock, Waker& waker, std::chrono::nanoseconds timeout);

}  // namespace corvane::quic::detail
