// CondVar: a condition variable for any lock, with the surface of
// std::condition_variable_any, whose waits a Context can end.
//
// Why not std::condition_variable_any with a std::stop_token: its
// interruptible waits register a std::stop_callback, and unregistering one
// whose callback is running on another thread waits on a semaphore. Where
// the C++ library has no futex (the Windows build), that semaphore's wait
// can miss its wake-up and then sleeps forever, holding the caller's lock
// (seen as a hung endpoint). CondVar and Context use no stop_callback: a
// context's end is checked under the internal mutex that the notification
// also takes, so the wake-up cannot slip between the check and the wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace corvane::base {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept {
    const std::lock_guard inner(*mu_);
    cv_.notify_one();
  }
  void notify_all() noexcept {
    const std::lock_guard inner(*mu_);
    cv_.notify_all();
  }

  template <class Lock>
  void wait(Lock& lock) {
    (void)waitUnless(lock, nullptr, NoDeadline{});
  }
  template <class Lock, class Pred>
  void wait(Lock& lock, Pred pred) {
    while (!pred()) wait(lock);
  }
  template <class Lock, class Clock, class Dur>
  std::cv_status wait_until(Lock& lock, const std::chrono::time_point<Clock, Dur>& until) {
    return waitUnless(lock, nullptr, until);
  }
  template <class Lock, class Clock, class Dur, class Pred>
  bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Dur>& until, Pred pred) {
    while (!pred()) {
      if (wait_until(lock, until) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Lock, class Rep, class Period, class Pred>
  bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return wait_until(lock, std::chrono::steady_clock::now() + d, std::move(pred));
  }

  // For Context: one wait that does not sleep once *ended is true. Whoever
  // sets *ended calls notify_all() afterwards.
  struct NoDeadline {};
  template <class Lock, class Until>
  std::cv_status waitUnless(Lock& lock, const std::atomic<bool>* ended, const Until& until) {
    // Held by the waiter too, so a notifier that destroys the CondVar right
    // after waking us leaves the mutex alive until we have let it go.
    const std::shared_ptr<std::mutex> mu = mu_;
    std::unique_lock inner(*mu);
    if (ended != nullptr && ended->load()) return std::cv_status::no_timeout;
    lock.unlock();
    std::cv_status st = std::cv_status::no_timeout;
    if constexpr (std::is_same_v<Until, NoDeadline>) {
      cv_.wait(inner);
    } else {
      st = cv_.wait_until(inner, until);
    }
    // The internal mutex goes first: taking the caller's lock while holding
    // it could deadlock with a notifier that holds the caller's lock.
    inner.unlock();
    lock.lock();
    return st;
  }

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::condition_variable cv_;
};

}  // namespace corvane::base
