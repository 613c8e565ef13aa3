// The platform seam of the local endpoint: an owner-only listener and its
// connections, one file per platform (broker_posix.cpp, broker_windows.cpp).
//
// POSIX: a Unix stream socket in a directory that only the agent's user may
// enter (created 0700 when missing; refused when another user owns it or
// group or others may write to it), the socket itself 0600, and every
// accepted connection's peer credentials checked against the agent's user
// id; a connection of another user is closed at once and never returned.
// A socket file that nobody answers any more (left by an agent that did
// not end cleanly) is removed and its path taken.
//
// Windows: a byte-mode named pipe with 64 KiB buffers whose security
// descriptor admits the agent's user alone.
//
// Nothing else in the package calls the OS for these jobs. Every member may
// be called from any thread unless it says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/handle.h"
#include "base/io.h"
#include "base/result.h"

namespace corvane::ipc {

// Another live endpoint owns the path; Start wraps it as "%w: <path>".
inline constexpr base::Sentinel kEndpointInUse{"IPC endpoint is already in use"};
// A read or write passed the connection's deadline.
inline constexpr base::Sentinel kConnDeadline{"i/o timeout", true};

// One local connection, accepted or dialled. read() and write() block until
// done, the deadline passes (kConnDeadline) or close() is called (kClosed);
// read() gives base::kEOF when the peer has finished writing. One reader and
// one writer may work at once, each on its own thread.
class Conn : public base::Reader, public base::Writer {
 public:
  using Clock = std::chrono::steady_clock;
  // Bounds every later read and write, and those already waiting.
  virtual void setDeadline(Clock::time_point deadline) = 0;
  // Ends the connection: waiting and later reads and writes fail at once.
  // Idempotent.
  virtual void close() = 0;
  // Tells the peer that nothing more will be written; reads go on.
  virtual void closeWrite() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection of the agent's own user; blocks. An error once the
  // listener is closed or accepting fails.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Conn>> accept() = 0;
  // Stops listening and wakes a waiting accept(). Idempotent.
  virtual void close() = 0;
};

// Who is at either end, on POSIX. Tests replace it to see a stranger's
// directory or connection refused without switching users; Windows leaves
// the check to the pipe's access list and ignores it.
struct Credentials {
  // The agent's own user id; empty: the process's real user id.
  std::function<std::uint32_t()> self;
  // The user id of a connection's peer, from its descriptor; empty: the
  // kernel's record of the peer process (SO_PEERCRED).
  std::function<base::Result<std::uint32_t>(base::NativeHandle)> peer;
};

// Opens the endpoint at path. Errors: kEndpointInUse (wrapped with the path)
// when a live listener answers there; the checks' and the system's errors.
[[nodiscard]] base::Result<std::unique_ptr<Listener>> listen(const std::string& path,
                                                             const Credentials& creds = {});

// Connects to the endpoint at path (the local tools' side).
[[nodiscard]] base::Result<std::unique_ptr<Conn>> dial(const std::string& path);

}  // namespace corvane::ipc
