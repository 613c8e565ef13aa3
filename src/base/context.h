// Context: cancellation and an optional deadline, handed down a call tree.
//
//   Context run = Context::background().withCancel();
//   Context op = run.withTimeout(std::chrono::seconds(10));
//   ...
//   run.cancel();  // op ends too, with the cause "context canceled"
//
// A context is running until it ends, and it ends once, for one cause that
// then sticks: cancel() gives Error(kCanceled) ("context canceled"), a passed
// deadline gives Error(kDeadlineExceeded) ("context deadline exceeded").
// Whichever happened first wins; a cancel() after the deadline has already
// passed reports the deadline.
//
// Children: withCancel(), withDeadline() and withTimeout() make a child that
// ends when its parent ends, with the parent's cause. A child's deadline is
// the earliest of its own and its ancestors'. Ending a child never affects
// its parent. A child keeps its ancestors' shared state alive; the parent
// holds no reference to a child once the child is gone.
//
// Deadlines are discovered lazily: no timer thread watches them. done(),
// err() and the waits below check the clock, and the waits sleep at most
// until the deadline (wait_until), so a waiter wakes on time. Until some
// call on this context (or a descendant) notices the passed deadline, its
// OnEnd callbacks do not run for it.
//
// A Context is a cheap handle (one shared pointer): copies share the same
// state, so cancelling a copy cancels the original. Every member may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/condvar.h"
#include "base/error.h"

namespace corvane::base {

class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;

  // A new root context: no deadline, running until cancel() is called on it
  // (or a copy). Each call makes an independent root. The default
  // constructor does the same.
  [[nodiscard]] static Context background();
  Context();

  [[nodiscard]] Context withCancel() const;
  [[nodiscard]] Context withDeadline(TimePoint deadline) const;
  [[nodiscard]] Context withTimeout(Duration timeout) const;

  // Ends this context and its descendants with kCanceled. Idempotent; has no
  // effect on a context that has already ended.
  void cancel() const;

  // True once the context has ended.
  [[nodiscard]] bool done() const;
  // The empty error while running, then the cause it ended with.
  [[nodiscard]] Error err() const;
  // The effective deadline: the earliest of this context's and its
  // ancestors'.
  [[nodiscard]] std::optional<TimePoint> deadline() const;

  // Runs fn once when the context ends (by cancellation, its parent's end,
  // or a deadline that has been noticed, see above), on the thread that ends
  // it; at once, on this thread, when it has ended already. For callbacks
  // that interrupt blocking work: fn must be short and must not block.
  // Destroying the OnEnd unregisters fn; if fn is running on another
  // thread meanwhile, the destructor waits until it has returned.
  class OnEnd {
   public:
    OnEnd(const Context& ctx, std::function<void()> fn);
    ~OnEnd();
    OnEnd(const OnEnd&) = delete;
    OnEnd& operator=(const OnEnd&) = delete;

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;  // 0: ran in the constructor, nothing to undo
  };

  // Waits on cv under lock (held on entry and on return, as with
  // condition_variable_any::wait) until pred() holds or the context ends.
  // Returns pred(): true when the condition holds, false when the context
  // ended first. Whoever makes pred() true must notify cv; cancellation and
  // the deadline wake the waiter by themselves.
  template <class Lock, class Pred>
  bool wait(CondVar& cv, Lock& lock, Pred pred) const {
    if (pred()) return true;
    const OnEnd wake(*this, [&cv] { cv.notify_all(); });
    const std::atomic<bool>& ended = endedFlag();
    const std::optional<TimePoint> dl = deadline();
    while (!pred()) {
      if (done()) return pred();
      if (dl) {
        (void)cv.waitUnless(lock, &ended, *dl);
      } else {
        (void)cv.waitUnless(lock, &ended, CondVar::NoDeadline{});
      }
    }
    return true;
  }

  // Sleeps for d unless the context ends first. True when the whole time
  // passed with the context still running, false when it ended.
  bool sleepFor(Duration d) const;

  // Waits until the context ends or, when given, until `until` passes.
  // Returns done().
  bool waitUntilDone(std::optional<TimePoint> until = std::nullopt) const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  [[nodiscard]] Context child(std::optional<TimePoint> deadline) const;
  // Set once the context has ended, before its OnEnd callbacks run.
  [[nodiscard]] const std::atomic<bool>& endedFlag() const;

  std::shared_ptr<State> state_;
};

}  // namespace corvane::base
