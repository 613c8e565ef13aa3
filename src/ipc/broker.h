// The local endpoint through which tools of the same user reach other
// endpoints over the relay connection.
//
// A tool connects, writes one request line and reads answer lines until the
// agent closes the connection; it may write one more line to cancel. Three
// kinds of request exist, chosen by "op": "file_copy" runs the file
// handler (a copy to or from another endpoint), "sync_dir" the sync
// handler, and anything else is an exec request that goes to the relay as
// "exec_start" and whose answers come back through HandleRemote.
//
// The broker lives for the whole run and outlives every relay connection:
// each connection installs its sender and handlers, and Offline() tells the
// broker when it is gone.
//
// Threads: one accept task, one task per connection (plus a cancellation
// reader, and for copies and syncs the handler's own task), all on the
// broker's task group; the supervisor's thread calls the Set operations,
// HandleRemote and Offline. mu_ guards the maps and handlers and is never
// held across a write, a send, a handler call or a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/tasks.h"
#include "ipc/endpoint.h"
#include "ipc/request.h"
#include "protocol/protocol.h"

namespace corvane::ipc {

// The endpoint path when the configuration names none: $CORVANE_SOCKET as it
// stands, else "corvane-<user>.sock" in the user's runtime directory.
[[nodiscard]] std::string DefaultPath();

// The user part of the default name: the user name lower-cased, every
// character outside [a-z0-9._-] replaced by '_', and when anything was
// replaced, "-" and 8 hex digits of the SHA-256 of the name as given.
// An empty name is "current-user".
[[nodiscard]] std::string pipeNameUser(std::string_view userName);

// Exec sessions waiting for answers at once: each holds a queue on the
// supervisor's side, so their number is bounded.
inline constexpr std::size_t kMaxExecSessions = 64;
// Answers held for one exec session; a tool that reads slower than its
// remote job writes loses the job (it is killed) instead of growing the queue.
inline constexpr std::size_t kExecQueue = 512;
// Local file copies and syncs at once: each holds files and streams open.
inline constexpr std::ptrdiff_t kFileSlots = 8;
inline constexpr std::ptrdiff_t kSyncSlots = 2;

// Reports bytes done and total bytes of a copy.
using FileProgress = std::function<void(std::int64_t done, std::int64_t total)>;
// Runs one local file copy until it ends; returns its result message.
using FileHandler = std::function<protocol::Message(
    const base::Context& ctx, const std::string& id, protocol::Message request,
    const FileProgress& progress)>;
// Reports one "sync_progress" message of a sync.
using SyncProgress = std::function<void(const protocol::Message& progress)>;
// Runs one local directory sync until it ends; returns its result message.
using SyncHandler = std::function<protocol::Message(
    const base::Context& ctx, const std::string& id, protocol::Message request,
    const SyncProgress& progress)>;
// Tells the other endpoint of a local sync that it is cancelled.
using SyncCancel = std::function<void(const std::string& id)>;

// What tests may shorten or replace; the defaults are the agent's own.
struct BrokerOptions {
  // How long a cancelled copy or sync may take to report its end before the
  // tool is told "cleanup confirmation timeout".
  std::chrono::milliseconds cleanupWait{std::chrono::seconds(10)};
  // The life of one connection: reads and writes fail after it.
  std::chrono::milliseconds sessionDeadline{std::chrono::hours(2)};
  Credentials credentials;
};

class Broker {
 public:
  // A broker for path, not yet listening, offline and without handlers.
  [[nodiscard]] static std::unique_ptr<Broker> NewBroker(std::string path,
                                                         BrokerOptions options = {});
  ~Broker();  // Close()
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Opens the endpoint and starts accepting. Errors: the endpoint's
  // (kEndpointInUse with the path when another endpoint owns it).
  [[nodiscard]] base::Status Start();
  [[nodiscard]] const std::string& Path() const { return path_; }

  // The sender of the current relay connection.
  void SetSender(protocol::Sender sender);
  void SetFileHandler(FileHandler handler);
  void SetSyncHandler(SyncHandler handler, SyncCancel cancel);

  // Offers a relay message to the local exec sessions; true when it was one
  // of theirs. Never waits.
  [[nodiscard]] bool HandleRemote(const protocol::Message& message);
  // The relay connection is gone: no sender until the next SetSender, and
  // every waiting exec session is told "connection_lost". Handlers stay.
  void Offline();
  // Stops accepting, ends every connection and waits for every task of the
  // broker. Idempotent; always succeeds.
  base::Status Close();

  // Sends through the current sender; "relay is offline" without one.
  [[nodiscard]] base::Status send(const protocol::Message& message);

  // Exec sessions waiting for answers now (for tests and the log).
  [[nodiscard]] std::size_t pendingExec() const;

  // The texts that tell a copy session from a sync session (internal).
  struct OpKind;

 private:
  using AnswerQueue = base::BoundedQueue<protocol::Message>;
  // One local connection's shared state.
  struct Session;

  Broker(std::string path, BrokerOptions options);

  void acceptLoop();
  void client(const std::shared_ptr<Session>& s);
  void execClient(const std::shared_ptr<Session>& s, const std::string& id,
                  protocol::Message request);
  void fileClient(const std::shared_ptr<Session>& s, const std::string& id,
                  protocol::Message request);
  void syncClient(const std::shared_ptr<Session>& s, const std::string& id,
                  protocol::Message request);
  // A copy or a sync: what they share (slot taken, handler found).
  using Operation = std::function<protocol::Message(const base::Context&, const std::string&,
                                                    protocol::Message)>;
  void runOp(const std::shared_ptr<Session>& s, const std::string& id, protocol::Message request,
             const OpKind& kind, Operation op, SyncCancel onCancel);
  void removePending(const std::string& id);

  const std::string path_;
  const BrokerOptions options_;
  std::counting_semaphore<kFileSlots> fileSlots_{kFileSlots};
  std::counting_semaphore<kSyncSlots> syncSlots_{kSyncSlots};
  // Ended by Close: exec sessions waiting for answers give up.
  const base::Context life_ = base::Context::background().withCancel();

  mutable std::mutex mu_;  // guards everything below
  protocol::Sender sender_;
  std::map<std::string, std::shared_ptr<AnswerQueue>, std::less<>> pending_;
  std::set<std::shared_ptr<Conn>> clients_;
  FileHandler fileHandler_;
  SyncHandler syncHandler_;
  SyncCancel syncCancel_;
  bool started_ = false;
  bool closed_ = false;

  std::unique_ptr<Listener> ln_;  // set by Start, closed by Close
  // Last: joined before the members its tasks use are destroyed.
  base::TaskGroup tasks_;
};

}  // namespace corvane::ipc
