// Interrupt and termination requests, turned into the cancellation of a
// context.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"

namespace corvane::cmd {

// While alive, an interrupt (Ctrl+C), a termination request or the loss of
// the controlling terminal cancels the context given to start(). Destroying
// it releases the signal handling.
class SignalCanceller {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<SignalCanceller>> start(base::Context ctx);
  virtual ~SignalCanceller() = default;

 protected:
  SignalCanceller() = default;
};

}  // namespace corvane::cmd
