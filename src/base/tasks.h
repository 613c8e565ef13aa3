// TaskGroup: background work owned by an object.
//
//   class Service {
//     base::TaskGroup tasks_;               // declared after what tasks use
//    public:
//     void Close() { tasks_.close(); }      // cancels, then joins every task
//   };
//   Status st = tasks_.start([this](const base::Context& ctx) { run(ctx); });
//   if (!st) answer "busy";                 // no thread could be made
//
// Every task is a thread of its own that the group joins: after close()
// returns, no task of the group runs, and nothing a task captured is still
// referenced by it. Tasks get the group's context; close() and cancel() end
// it, so a task that waits through the context wakes up.
//
// start() fails with kClosed once close() has begun, and with an error (not
// an exception) when the system cannot make a thread. Finished threads are
// joined as new tasks start, so a long-lived group holds only its live
// tasks. Every member may be called from any thread, except that a task must
// not call close() or wait() on its own group (it would wait for itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace corvane::base {

class TaskGroup {
 public:
  // Tasks run under a child of parent: ending parent ends them too.
  explicit TaskGroup(const Context& parent = Context::background());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();  // close()

  // Runs fn(context()) on a thread of its own.
  [[nodiscard]] Status start(std::function<void(const Context&)> fn);

  // Ends the group's context; tasks go on until they notice.
  void cancel();
  // Waits until every task started so far has returned. New tasks may still
  // be started meanwhile and are waited for too.
  void wait();
  // cancel(), refuse new tasks, wait(). Idempotent.
  void close();

  [[nodiscard]] const Context& context() const { return ctx_; }
  // Tasks started and not yet returned.
  [[nodiscard]] std::size_t running() const;

 private:
  void finished();
  void reapLocked();

  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::unordered_map<std::thread::id, std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace corvane::base
