// BoundedQueue<T>: a FIFO of fixed capacity between producers that must not
// wait and consumers that may.
//
// Producers (message handlers, peers' readers) call tryPut(), which never
// blocks: a full or closed queue refuses the item, and the producer answers
// "busy" or drops the sender instead of stalling the agent. Consumers call
// take() under a Context. close() ends the queue: producers are refused at
// once, consumers drain what is left and then get kClosed.
//
// Every member may be called from any thread. The queue is neither copyable
// nor movable; share it by reference or shared_ptr with an owner that
// outlives its users.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace corvane::base {

template <class T>
class BoundedQueue {
 public:
  // capacity is the most items held at once; 0 refuses every item.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends item unless the queue is full or closed; never waits. On false
  // the item is dropped (destroyed), so keep what the refusal needs.
  [[nodiscard]] bool tryPut(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Takes the oldest item, waiting for one under ctx. Errors: ctx's error
  // once ctx has ended (even with items queued), Error(kClosed) once the
  // queue is closed and empty.
  [[nodiscard]] Result<T> take(const Context& ctx) {
    std::unique_lock lock(mu_);
    ctx.wait(cv_, lock, [this] { return !items_.empty() || closed_; });
    if (Error err = ctx.err()) {
      // tryPut woke only one taker; hand its wake-up on to another.
      if (!items_.empty()) cv_.notify_one();
      return err;
    }
    if (items_.empty()) return Error(kClosed);
    return popLocked();
  }

  // Takes the oldest item if there is one; never waits. For draining.
  [[nodiscard]] std::optional<T> tryTake() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  // Refuses further items and wakes every waiting taker. Items already
  // queued can still be taken. Idempotent.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  T popLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  base::CondVar cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace corvane::base
