// Remote command execution: Exec v1 on the control stream.
//
// A requesting endpoint asks, through the relay, that this machine run one
// command without a terminal ("exec_start"). The service checks the request,
// admits at most `limit` jobs at once, starts the program with its output on
// two pipes and answers "exec_accepted"; the output travels as numbered
// base64 chunks ("exec_output", one "seq" counter per stream), and each job
// ends with exactly one "exec_exit" or "exec_error". A request that does not
// start is answered with one "exec_rejected". "exec_cancel" stops a job
// gracefully (a request to stop, then a kill after 2 s) or, with "KILL", at
// once. Running commands is off unless the configuration allows it.
//
// Threads: Handle runs on the supervisor's receive loop; it validates
// (including the directory test of "cwd"), records and starts the job's
// tasks, and returns without waiting for the command. Each job has a run
// task, an exit watcher and two output pumps, all on the service's task
// group. mu_ guards the job map only and is never held while sending or
// waiting. Every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/tasks.h"
#include "exec/process.h"
#include "protocol/protocol.h"

namespace corvane::exec {

// Jobs at once per connection; more are refused "busy", not queued.
inline constexpr std::size_t kLimit = 4;
// Output bytes per job, both streams together, counted before base64.
inline constexpr std::int64_t kMaxOutput = 16 * 1024 * 1024;
// One read of an output pipe, and so the largest "exec_output" chunk.
inline constexpr std::size_t kChunk = 32 * 1024;
// How long a job asked to stop may take before it is killed.
inline constexpr std::chrono::milliseconds kGrace{2000};
// "timeout_ms" when the request has none, and its largest value.
inline constexpr std::int64_t kDefaultTimeoutMs = 300000;
inline constexpr std::int64_t kMaxTimeoutMs = 3600000;

// A checked "exec_start": what the run task needs.
struct Request {
  std::string id;
  std::vector<std::string> argv;
  std::string cwd;               // empty: the agent's own
  std::vector<std::string> env;  // the base environment, then the request's
  std::chrono::milliseconds timeout{kDefaultTimeoutMs};
};

// The refusal of an "exec_start" that fails a check: "permission_denied",
// "invalid_request", "invalid_cwd" or "unsupported".
struct Rejection {
  std::string reason;
};

// Checks an "exec_start" in the protocol's order and stops at the first
// failure. endpointID: this machine's identifier, empty when unknown.
[[nodiscard]] base::Result<Request> validate(const protocol::Message& m, bool allow,
                                             std::string_view endpointID, Rejection& rejection);

// A message member read as an integer: a base-10 signed 64-bit number text
// (as the codec delivers it; requests built inside the agent hold the same
// form); nullopt otherwise, an absent member included.
[[nodiscard]] std::optional<std::int64_t> intValue(const base::json::Value* value);

// Valid UTF-8 without NUL bytes.
[[nodiscard]] bool cleanText(std::string_view s);

class Service : public std::enable_shared_from_this<Service> {
 public:
  [[nodiscard]] static std::shared_ptr<Service> New(protocol::Sender send, bool allow,
                                                    std::size_t limit = kLimit,
                                                    std::int64_t maxOutput = kMaxOutput);
  ~Service();  // Close()
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // This machine's identifier; "target_id" must equal it once set.
  void SetEndpointID(std::string id);

  // True for "exec_start" and "exec_cancel" (both are claimed whatever they
  // hold), false for anything else. Never waits for a command.
  bool Handle(const protocol::Message& message);

  // Cancels every job and returns when every job has ended: each gets the
  // request to stop, up to 2 s of grace, then the kill of its tree, and its
  // process is collected. The jobs' final messages go to the sender of the
  // connection that is ending. Idempotent; later requests are refused
  // "busy".
  void Close();

  // Jobs admitted and not yet forgotten (for tests).
  [[nodiscard]] std::size_t jobs() const;

 private:
  struct Job;

  Service(protocol::Sender send, bool allow, std::size_t limit, std::int64_t maxOutput);

  void start(const protocol::Message& m);
  void reject(const std::string& id, std::string_view reason, std::string_view message = "");
  void run(const std::shared_ptr<Job>& job, const Request& req);
  void watch(const std::shared_ptr<Job>& job);
  [[nodiscard]] static Command* readyCommand(const std::shared_ptr<Job>& job);
  void pump(const std::shared_ptr<Job>& job, Output which);
  void cancel(const std::string& id, std::string_view signal);
  void forget(const std::string& id);
  void sendMsg(const protocol::Message& m);

  const protocol::Sender send_;
  const bool allow_;
  const std::size_t limit_;
  const std::int64_t maxOutput_;

  mutable std::mutex mu_;  // guards the three below
  std::string endpointID_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
  bool closed_ = false;

  // Last: its tasks use everything above, and it is closed (joined) first.
  base::TaskGroup tasks_;
};

}  // namespace corvane::exec
