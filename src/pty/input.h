// Pending keyboard input of one terminal session.
//
// Handlers put batches without ever waiting; the session's input writer
// takes them one by one and writes them to the terminal. The queue is
// bounded in batches and in bytes, so a controller that types faster than
// the shell reads loses its session instead of stalling the agent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/encoding.h"

namespace corvane::pty {

// Most batches waiting at once: a controller's burst of keystrokes.
inline constexpr std::size_t kInputQueueBatches = 128;
// Most bytes accepted and not yet taken by the writer (a pasted megabyte).
inline constexpr std::size_t kInputQueueBytes = 1048576;

struct inputBatch {
  base::Bytes data;
  // When set, asked before each write of the batch; false drops the rest.
  std::function<bool()> valid;
};

// Every member may be called from any thread.
class inputQueue {
 public:
  // Queues a batch unless the queue was stopped, the bytes would bring the
  // pending total above kInputQueueBytes (exactly that much is fine) or
  // kInputQueueBatches batches are waiting. Never waits. False on refusal.
  [[nodiscard]] bool putChecked(base::Bytes data, std::function<bool()> valid);
  [[nodiscard]] bool put(base::Bytes data) { return putChecked(std::move(data), {}); }

  // Refuses further input, drops what is waiting and wakes the writer.
  // Idempotent.
  void stop();
  [[nodiscard]] bool stopped() const;

  // The writer's side: the oldest batch, waiting for one; nullopt once the
  // queue is stopped. The batch's bytes no longer count as pending.
  [[nodiscard]] std::optional<inputBatch> next();

  [[nodiscard]] std::size_t pendingBytes() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<inputBatch> items_;  // guarded by mu_
  std::size_t bytes_ = 0;         // guarded by mu_
  bool closed_ = false;           // guarded by mu_
};

}  // namespace corvane::pty
