#include "base/sha256_pipe.h"

#include <system_error>

namespace corvane::base {

Sha256Pipe::Sha256Pipe() = default;

Sha256Pipe::~Sha256Pipe() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::span<std::uint8_t> Sha256Pipe::room() {
  // Not zeroed: every byte handed to the hasher was written by the caller.
  if (!mem_) mem_ = std::make_unique_for_overwrite<std::uint8_t[]>(kDepth * kBlock);
  if (fill_ == 0 && thread_.joinable()) {
    // The block's last bytes must have been hashed before it is refilled.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return handed_ - hashed_ < kDepth; });
  }
  return {block(handed_) + fill_, kBlock - fill_};
}

void Sha256Pipe::commit(std::size_t n) {
  fill_ += n;
  if (fill_ == kBlock) handOver();
}

void Sha256Pipe::handOver() {
  const std::size_t len = fill_;
  fill_ = 0;
  // Only a full block starts the thread: a last, shorter one without a
  // thread running is quicker hashed here.
  if (!thread_.joinable() && !alone_ && len == kBlock) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      alone_ = true;
    }
  }
  if (!thread_.joinable()) {
    hash_.update(std::span<const std::uint8_t>(block(handed_), len));
    ++handed_;
    ++hashed_;
    return;
  }
  {
    std::lock_guard lock(mu_);
    lens_[handed_ % kDepth] = len;
    ++handed_;
  }
  cv_.notify_all();
}

Sha256Digest Sha256Pipe::finish() {
  if (fill_ > 0) handOver();
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  return hash_.finish();
}

void Sha256Pipe::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || ending_ || hashed_ < handed_; });
    if (stopping_) return;
    if (hashed_ == handed_) return;  // ending, and all hashed
    const std::uint64_t seq = hashed_;
    const std::size_t len = lens_[seq % kDepth];
    lock.unlock();
    hash_.update(std::span<const std::uint8_t>(block(seq), len));
    lock.lock();
    ++hashed_;
    cv_.notify_all();
  }
}

}  // namespace corvane::base
