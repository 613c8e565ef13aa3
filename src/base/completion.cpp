#include "base/completion.h"

#include <condition_variable>
#include <mutex>

namespace corvane::base {

struct Completion::State {
  std::mutex mu;
  base::CondVar cv;
  bool raised = false;  // guarded by mu
};

Completion::Completion() : state_(std::make_shared<State>()) {}

bool Completion::raise() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->raised) return false;
    state_->raised = true;
  }
  state_->cv.notify_all();
  return true;
}

bool Completion::raised() const {
  std::lock_guard lock(state_->mu);
  return state_->raised;
}

bool Completion::wait(const Context& ctx) const {
  std::unique_lock lock(state_->mu);
  return ctx.wait(state_->cv, lock, [this] { return state_->raised; });
}

}  // namespace corvane::base
