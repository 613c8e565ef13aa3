// The file transfer endpoint: File v1 on the control stream, the bytes on
// data streams.
//
// A peer offers a transfer with "file_offer". In a push the peer sends a file
// to a path inside the transfer roots: the service creates a temporary file
// beside the final path, announces the stream to the data stream manager,
// answers "file_accept", and Receive (the manager's receiver) copies, hashes,
// verifies and commits the file, then answers "file_complete". In a pull the
// service opens and hashes the source, answers "file_accept" with its size,
// digest, mode and time, and sends it on a new data stream. Every failure is
// answered with one "file_error" and leaves no temporary file behind.
//
// Threads: Handle runs on the supervisor's receive loop and only records and
// starts tasks; offers and cancels of one request identifier run one after
// another in a chain of tasks, different identifiers concurrently. Receive
// runs on the data stream manager's task of its stream. Every member may be
// called from any thread. mu_ is never held across file, stream or control
// I/O, nor while waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "base/completion.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/tasks.h"
#include "datastream/manager.h"
#include "file/rooted.h"
#include "protocol/protocol.h"

namespace corvane::file {

// Offers admitted at once; more are answered "busy" at once instead of
// queueing, so a peer cannot pile up work behind the receive loop.
inline constexpr std::ptrdiff_t kOfferSlots = 8;
// Control messages held for a locally started transfer.
inline constexpr std::size_t kLocalQueue = 4;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Returns nothing when no directory work is pending, else a signal that
  // fires once the directory work pending at the call is done.
  using Barrier = std::function<std::optional<base::Completion>()>;

  // roots: the configured transfer roots, made absolute; home alone when
  // none remains. max: the largest file in bytes that may be transferred.
  [[nodiscard]] static std::shared_ptr<Service> New(protocol::Sender send,
                                                    const std::vector<std::string>& roots,
                                                    std::int64_t max, std::string_view home = "");
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The connection's data stream manager; set before the first message.
  // Without one, pulls fail and expecting or cancelling streams is skipped.
  void SetDataStreams(std::shared_ptr<datastream::Manager> data);
  void SetDirectoryBarrier(Barrier fn);

  // True when the message is File v1 ("file_offer", "file_accept",
  // "file_cancel", "file_error", "file_complete"). Never waits.
  bool Handle(const protocol::Message& message);

  // The data stream manager's receiver: the bytes of an accepted push. An
  // error (its text the code word sent in "file_error", or "unknown
  // request") tells the manager to discard the rest of the stream.
  [[nodiscard]] base::Status Receive(const protocol::CVDSHeader& header,
                                     datastream::ExactReader& reader);

  // Ends the service with its connection: deletes every temporary file,
  // cancels pulls being sent, tells local waiters "connection_lost", and
  // waits for its tasks: nothing of the service runs once it returns. Sends
  // nothing to the relay. Idempotent; not to be called from a task of the
  // service.
  void Close();

  // Reports bytes done and total bytes of a local transfer.
  using LocalProgress = std::function<void(std::int64_t done, std::int64_t total)>;

  // Starts a transfer from this side and waits for its end: "push" sends
  // request's "local_path" to "path" on the other endpoint, "pull" fetches
  // "path" from it into "local_path". Other members ("target_id",
  // "overwrite", ...) go into the offer as they are. "timeout_ms" (positive;
  // default 5 minutes) bounds every wait; cancelling ctx cancels the
  // transfer, and both tell the other endpoint with "file_cancel". progress
  // (may be empty) is called with (0, size) when the bytes are about to flow
  // and (size, size) once they have. id must be a fresh canonical UUID.
  // Returns "file_complete" or "file_error"; an answer of the other endpoint
  // comes back as it was sent. Blocks the calling thread; any thread but a
  // task of this service may call it.
  [[nodiscard]] protocol::Message StartLocal(const base::Context& ctx, const std::string& id,
                                             protocol::Message request,
                                             const LocalProgress& progress);

  // Waits until no queued or sending task of this service is running, or
  // ctx ends (false). For orderly tests and tear-down; nothing else waits.
  bool WaitIdle(const base::Context& ctx);

  [[nodiscard]] const std::vector<std::string>& roots() const { return roots_; }

 private:
  struct Receiver;
  // Messages for a transfer started on this machine; put without waiting,
  // dropped when full.
  struct LocalWaiter {
    base::BoundedQueue<protocol::Message> queue{kLocalQueue};
  };

  Service(protocol::Sender send, std::vector<std::string> roots, std::int64_t max);

  // Runs task after the earlier tasks of id; false when no task could be
  // started (task is dropped).
  [[nodiscard]] bool enqueue(const std::string& id, std::function<void()> task);
  [[nodiscard]] bool chained(const std::string& id);
  void offer(const std::string& id, const protocol::Message& m);
  void prepare(const std::string& id, const protocol::Message& m);
  void pull(const std::string& id, const protocol::Message& m);
  void cancel(const std::string& id);
  [[nodiscard]] base::Status failReceive(const std::shared_ptr<Receiver>& r, std::string_view code);
  void finishReceive(const std::shared_ptr<Receiver>& r);
  void cleanup(const std::shared_ptr<Receiver>& r);
  void forget(const std::string& id);
  void failure(const std::string& id, std::string_view code, std::string_view message = "");
  void sendMsg(const protocol::Message& m);
  void notifyLocal(const std::string& id, const protocol::Message& m);
  [[nodiscard]] protocol::Message pushLocal(const base::Context& ctx, const std::string& id,
                                            protocol::Message request,
                                            const std::shared_ptr<LocalWaiter>& waiter,
                                            const LocalProgress& progress);
  [[nodiscard]] protocol::Message pullLocal(const base::Context& ctx, const std::string& id,
                                            protocol::Message request,
                                            const std::shared_ptr<LocalWaiter>& waiter,
                                            const LocalProgress& progress);
  [[nodiscard]] base::Status prepareLocal(const std::string& id, const protocol::Message& m);
  [[nodiscard]] protocol::Message waitLocal(const base::Context& ctx, const std::string& id,
                                            const std::shared_ptr<LocalWaiter>& waiter);
  [[nodiscard]] base::Status sendDirect(const protocol::Message& m);
  void taskStarted();
  void taskEnded();
  [[nodiscard]] std::shared_ptr<datastream::Manager> data();

  const std::vector<std::string> roots_;
  const std::int64_t max_;
  std::counting_semaphore<kOfferSlots> offerSlots_{kOfferSlots};
  // Ended once by Close; wakes offers waiting for a directory barrier.
  const base::Context done_ = base::Context::background().withCancel();

  std::mutex mu_;  // guards everything below
  std::condition_variable tasksIdle_;
  protocol::Sender send_;
  std::shared_ptr<datastream::Manager> data_;
  std::map<std::string, std::shared_ptr<Receiver>, std::less<>> recv_;
  std::map<std::string, base::Context, std::less<>> active_;  // pulls being sent
  std::map<std::string, bool, std::less<>> targets_;          // final paths being received
  std::map<std::string, std::shared_ptr<LocalWaiter>, std::less<>> local_;
  Barrier dirBarrier_;
  struct Link {
    std::uint64_t gen;
    base::Completion done;
  };
  std::map<std::string, Link, std::less<>> chains_;
  std::uint64_t nextGen_ = 0;
  std::size_t tasks_ = 0;  // queued and sending tasks still running
  bool closed_ = false;

  // Last: joined before the members its tasks use are destroyed.
  base::TaskGroup group_;
};

// The code word of a failed send ("source_changed", "cancelled", "io_error").
[[nodiscard]] std::string_view codeFor(const base::Error& err);
// The code word of a failed end of an incoming stream ("size_mismatch",
// "stream_timeout", "io_error").
[[nodiscard]] std::string_view streamErrorCode(const base::Error& err);
// A message member read as a signed 64-bit integer (number text in base 10);
// nullopt otherwise, an absent member included.
[[nodiscard]] std::optional<std::int64_t> integer(const base::json::Value* value);

}  // namespace corvane::file
