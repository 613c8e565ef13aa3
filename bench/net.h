// Loopback listeners for the benchmarks' local TCP services.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/handle.h"

namespace corvane::benchsupport {

struct Listener {
  base::UniqueFd fd;  // empty when the listener could not be made
  std::uint16_t port = 0;
};

// A TCP listener on 127.0.0.1, on a port the system picks.
inline Listener listenLoopback(int backlog, bool nonBlocking) {
  Listener l;
  l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!l.fd || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(l.fd.get(), backlog) != 0 ||
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    l.fd.reset();
    return l;
  }
  l.port = ntohs(a.sin_port);
  return l;
}

}  // namespace corvane::benchsupport
