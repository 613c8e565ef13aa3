// The sync endpoint: Sync v1 on the control stream, as target for any peer
// that asks through the relay, and the routing of a target's answers to the
// syncs this agent requests for local programs.
//
// As target, a "sync_start" names a directory inside the configured roots;
// the service walks it and sends its manifest in blocks ("sync_manifest").
// In a push the requester then sends the directories to create
// ("sync_mkdir") and pushes files through the file service, optionally
// sends the paths to delete ("sync_delete"), and ends with "sync_finish",
// answered "sync_complete". Only paths of the session's own manifest (and
// directories it created) may be deleted, and only with allow_delete. Every
// failure ends the session with one "sync_error".
//
// Directory blocks are not acknowledged: the file service takes the
// directory barrier (PendingDirectoryWork) for every offer and waits for it,
// so a pushed file finds the directories announced before it in place.
//
// Threads: Handle runs on the supervisor's receive loop and never waits;
// every operation that touches the file system runs in a chain of tasks per
// request identifier (one at a time, in arrival order; identifiers run in
// parallel). "sync_cancel" and Offline act at once. mu_ is never held
// across a walk, a file-system call or a send. Every member may be called
// from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/completion.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/tasks.h"
#include "dirsync/match.h"
#include "dirsync/walk.h"
#include "protocol/protocol.h"

namespace corvane::dirsync {

// Target sessions at once.
inline constexpr std::size_t kMaxSessions = 2;
// Entries in one manifest block, and the block's estimated size in bytes: the
// codec refuses messages above 512 KiB.
inline constexpr std::size_t kBlockEntries = 512;
inline constexpr std::size_t kBlockBytes = 393216;
// Per entry, on top of its path and digest, for the estimate.
inline constexpr std::size_t kEntryOverhead = 80;
// Directories or paths in one "sync_mkdir" or "sync_delete".
inline constexpr std::size_t kMaxBlockItems = 512;
// Answers held for one requester session of this agent.
inline constexpr std::size_t kLocalQueue = 1024;
// The default and the largest time-out of a sync.
inline constexpr std::int64_t kDefaultTimeoutMS = 300000;
inline constexpr std::int64_t kMaxTimeoutMS = 3600000;
// The longest relative path, in bytes.
inline constexpr std::size_t kMaxRelativePath = 4096;

// One locally started file transfer (the file service's StartLocal): blocks
// until the transfer has ended and returns its result message, whose
// "type" is "file_complete" on success. Ending ctx cancels it.
using FileTransfer = std::function<protocol::Message(
    const base::Context& ctx, const std::string& id, protocol::Message request)>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // roots: the configured file roots, made absolute and cleaned (home alone
  // when none remains). allowDelete: whether a requester may delete here.
  [[nodiscard]] static std::shared_ptr<Service> New(protocol::Sender send,
                                                    const std::vector<std::string>& roots,
                                                    bool allowDelete, std::string_view home = "");
  ~Service();  // Close()
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The file service, for the transfers of syncs this agent requests.
  void SetFiles(FileTransfer files);

  // True for the Sync v1 messages this endpoint takes ("sync_start",
  // "sync_mkdir", "sync_delete", "sync_finish", "sync_cancel", and the
  // answers "sync_manifest", "sync_complete", "sync_error" for this agent's
  // own requests). Never waits.
  bool Handle(const protocol::Message& message);

  // The directory barrier: nothing when no directory block is pending, else
  // a signal raised once every block pending at the call has been applied.
  [[nodiscard]] std::optional<base::Completion> PendingDirectoryWork();

  // Receives one "sync_progress" message of a local sync; called from
  // several tasks of the run.
  using Progress = std::function<void(const protocol::Message& progress)>;

  // Runs one sync for a local program (the broker's sync handler): walks the
  // local tree, starts the session at the target, compares, creates
  // directories, transfers files through the file service, deletes when
  // asked, finishes, and returns the final message ("sync_complete" or
  // "sync_error"). Ending ctx cancels it. Blocks; never from a task of the
  // service.
  [[nodiscard]] protocol::Message RunLocal(const base::Context& ctx, const std::string& id,
                                           const protocol::Message& request,
                                           const Progress& progress);
  // Tells the target that the local sync id is cancelled.
  void CancelLocal(const std::string& id);

  // Ends every target session without a message.
  void Offline();
  // Offline(), then waits for every queued operation: nothing of the
  // service runs once it returns. Idempotent; not from a task of the
  // service.
  void Close();

  [[nodiscard]] const std::vector<std::string>& roots() const { return roots_; }

 private:
  struct session;
  using Queue = base::BoundedQueue<protocol::Message>;

  Service(protocol::Sender send, std::vector<std::string> roots, bool allowDelete);

  // Runs op after the earlier operations of id; false when no task could be
  // started (op is dropped).
  [[nodiscard]] bool enqueue(const std::string& id, std::function<void()> op);
  void onStart(const protocol::Message& m);
  [[nodiscard]] base::Status sendManifest(const std::string& id, const Manifest& manifest);
  void onMkdir(const protocol::Message& m);
  void onDelete(const protocol::Message& m);
  void onFinish(const std::string& id);
  // Ends the session with one "sync_error"; nothing when it has ended.
  void fail(const std::string& id, std::string_view code, std::string_view message = "");
  // Routes a target's answer to this agent's requester session.
  void toLocal(const std::string& id, const protocol::Message& m);
  [[nodiscard]] std::shared_ptr<session> find(const std::string& id);
  [[nodiscard]] base::Status emit(const protocol::Message& m);
  [[nodiscard]] base::Completion registerPendingMkdir();
  struct run;
  [[nodiscard]] std::optional<protocol::Message> collectManifest(run& r, Manifest& out);
  [[nodiscard]] base::Status createDirs(run& r, const std::vector<Entry>& dirs);
  void runTransfers(run& r, const std::vector<Entry>& transfers);
  [[nodiscard]] base::Result<std::int64_t> applyDeletes(run& r,
                                                        const std::vector<std::string>& paths);
  void abort(run& r);
  // The first "sync_complete" or "sync_error" of the run's queue; nothing
  // when ctx ends first.
  [[nodiscard]] std::optional<protocol::Message> waitTerminal(run& r, const base::Context& ctx);

  const std::vector<std::string> roots_;
  const bool allowDelete_;
  const std::size_t maxEntries_ = kMaxEntries;

  std::mutex mu_;  // guards everything below it
  protocol::Sender send_;
  FileTransfer files_;
  std::map<std::string, std::shared_ptr<session>, std::less<>> sessions_;
  std::map<std::string, std::shared_ptr<Queue>, std::less<>> local_;
  std::set<std::string, std::less<>> localFailed_;
  struct Link {
    std::uint64_t gen;
    base::Completion done;
  };
  std::map<std::string, Link, std::less<>> chains_;
  std::uint64_t nextGen_ = 0;
  bool closed_ = false;

  std::mutex mkdirMu_;  // guards pendingMkdir_; never held with mu_
  std::vector<base::Completion> pendingMkdir_;

  // Last: joined before the members its tasks use are destroyed.
  base::TaskGroup group_;
};

// The entries of a "sync_manifest" from the other endpoint.
[[nodiscard]] base::Result<std::vector<Entry>> parseEntries(const base::json::Value* entries);

// Readers of incoming members.
// A JSON number that is an integer (decimal text, or a whole floating
// value); nullopt for anything else, an absent member included.
[[nodiscard]] std::optional<std::int64_t> integer(const base::json::Value* v);
// Not empty, at most 4096 bytes, no NUL, no leading or trailing "/", and no
// element that is empty, "." or "..".
[[nodiscard]] bool validRelative(std::string_view p);
// 36 bytes, "-" at 8, 13, 18 and 23, lower-case hexadecimal elsewhere.
[[nodiscard]] bool validRequestID(std::string_view id);
// "exclude": absent gives none; else an array of at most 64 texts.
[[nodiscard]] base::Result<std::vector<std::string>> stringList(const base::json::Value* v);
// "timeout_ms": absent gives 300000; else an integer 1..3600000.
[[nodiscard]] base::Result<std::int64_t> timeoutOf(const base::json::Value* v);

}  // namespace corvane::dirsync
