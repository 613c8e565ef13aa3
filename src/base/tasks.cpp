#include "base/tasks.h"

#include <system_error>
#include <utility>

namespace corvane::base {

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent.withCancel()) {}

TaskGroup::~TaskGroup() { close(); }

Status TaskGroup::start(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return Error(kClosed);
  reapLocked();
  try {
    std::thread t([this, f = std::move(fn)]() mutable {
      {
        // The task and what it captured are gone before it counts as done,
        // so close() returning means none of it is referenced any more.
        auto task = std::move(f);
        task(ctx_);
      }
      finished();
    });
    // The new thread's finished() takes mu_, which we hold: its entry is in
    // place before it is looked for.
    running_.emplace(t.get_id(), std::move(t));
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start task: ") + e.what());
  }
  return {};
}

void TaskGroup::cancel() { ctx_.cancel(); }

void TaskGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_.empty(); });
  reapLocked();
}

void TaskGroup::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cancel();
  wait();
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void TaskGroup::finished() {
  std::lock_guard lock(mu_);
  auto it = running_.find(std::this_thread::get_id());
  finished_.push_back(std::move(it->second));
  running_.erase(it);
  cv_.notify_all();
}

// A finished thread has left finished() and only returns: joining it under
// the lock is brief and cannot deadlock.
void TaskGroup::reapLocked() {
  for (std::thread& t : finished_) t.join();
  finished_.clear();
}

}  // namespace corvane::base
