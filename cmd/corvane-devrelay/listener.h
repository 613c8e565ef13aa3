// The console's one listening socket: a local port that `forward` carries
// to the agent. The operating system's listening calls live behind this
// interface (listener_posix.cpp, listener_windows.cpp); an accepted
// connection is a transport::TcpConn like the agent's own.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "transport/tcp.h"

namespace corvane::devrelay {

// A TCP listener on 127.0.0.1. accept() and stop() may run on two threads
// at once.
class LoopbackListener {
 public:
  virtual ~LoopbackListener() = default;
  // The port listened on (the one the system picked, for port 0).
  [[nodiscard]] virtual std::uint16_t port() const = 0;
  // The next connection, in blocking mode; base::kClosed once stop() was
  // called, also for an accept() blocked at the time.
  [[nodiscard]] virtual base::Result<std::unique_ptr<transport::TcpConn>> accept() = 0;
  // Ends every accept(), now and later.
  virtual void stop() = 0;
};

// Listens on 127.0.0.1:port (0: a free port) with room for 64 connections
// not yet accepted. The port may be taken again at once after a listener
// on it went away.
[[nodiscard]] base::Result<std::unique_ptr<LoopbackListener>> listenLoopback(std::uint16_t port);

}  // namespace corvane::devrelay
