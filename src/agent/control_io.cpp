#include "agent/control_io.h"

#include "base/log.h"

namespace corvane::agent {

ControlIO::ControlIO(base::Context ctx, std::size_t capacity)
    : ctx_(std::move(ctx)), queue_(capacity), worker_(ctx_) {
  started_ = static_cast<bool>(worker_.start([this](const base::Context&) { run(); }));
  if (!started_) base::log().error("control-I/O worker not started; answering busy");
}

ControlIO::~ControlIO() {
  queue_.close();
  worker_.close();
}

bool ControlIO::submit(Task task) {
  if (!started_ || ctx_.done()) return false;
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
