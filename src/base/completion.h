// Completion: a one-shot signal.
//
// Raised once, by whoever finishes first (raise() is idempotent); any number
// of tasks can test it without waiting or wait for it under a Context. Used
// for per-request chains (each step waits for the one before), barriers and
// shutdown.
//
// A Completion is a cheap handle (one shared pointer) like Context: copies
// share the same signal, so hand a copy to each task instead of sharing a
// reference whose owner might go away. Every member may be called from any
// thread.
#pragma once

#include <memory>

#include "base/context.h"

namespace corvane::base {

class Completion {
 public:
  // A new signal, not raised.
  Completion();

  // Raises the signal and wakes every waiter. Returns true when this call
  // raised it, false when it had been raised already.
  bool raise() const;
  // True once raised.
  [[nodiscard]] bool raised() const;
  // Waits until the signal is raised (true) or ctx ends first (false). A
  // signal that is raised when ctx has also ended counts as raised.
  bool wait(const Context& ctx) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::base
