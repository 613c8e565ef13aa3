#include "agent/control_io.h"

namespace corvane::agent {

ControlIO::ControlIO(base::Context ctx, std::size_t capacity)
    : ctx_(std::move(ctx)), queue_(capacity), worker_([this] { run(); }) {}

ControlIO::~ControlIO() {
  queue_.close();
  worker_.join();
}

bool ControlIO::submit(Task task) {
  if (ctx_.done()) return false;
  return queue_.tryPut(std::move(task));
}

void ControlIO::run() {
  for (;;) {
    auto task = queue_.take(ctx_);
    if (!task) return;  // ctx ended or the queue closed
    if (ctx_.done()) return;
    (*task)();
  }
}

}  // namespace corvane::agent
