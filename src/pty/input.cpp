#include "pty/input.h"

namespace corvane::pty {

bool inputQueue::putChecked(base::Bytes data, std::function<bool()> valid) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || data.size() > kInputQueueBytes - bytes_) return false;
    if (items_.size() >= kInputQueueBatches) return false;
    bytes_ += data.size();
    items_.push_back(inputBatch{std::move(data), std::move(valid)});
  }
  cv_.notify_one();
  return true;
}

void inputQueue::stop() {
  std::deque<inputBatch> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(items_);
    bytes_ = 0;
  }
  cv_.notify_all();
}

bool inputQueue::stopped() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<inputBatch> inputQueue::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  inputBatch b = std::move(items_.front());
  items_.pop_front();
  bytes_ -= b.data.size();
  return b;
}

std::size_t inputQueue::pendingBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace corvane::pty
