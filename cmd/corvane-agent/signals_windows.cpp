// Console control events (Ctrl+C, Ctrl+Break, closing the console window,
// logoff, shutdown) turned into the cancellation of a context.
#include <windows.h>

#include <mutex>
#include <optional>

#include "base/win32.h"
#include "signals.h"

namespace corvane::cmd {

namespace {

// The handler runs on a thread the system starts for each event; it reaches
// the context through this process-wide slot, which the canceller fills and
// empties under the lock.
std::mutex gMu;
std::optional<base::Context> gCtx;  // guarded by gMu

BOOL WINAPI onConsoleEvent(DWORD event) noexcept {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  std::lock_guard lock(gMu);
  if (!gCtx) return FALSE;
  gCtx->cancel();
  // Handled: the system does not end the process now. For the close,
  // logoff and shutdown events it still ends the process once this handler
  // returns (after a grace period the system sets), so the agent's orderly
  // stop races that; the cancellation is the best it can do.
  return TRUE;
}

class WindowsSignalCanceller final : public SignalCanceller {
 public:
  ~WindowsSignalCanceller() override {
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard lock(gMu);
    gCtx.reset();
  }
};

}  // namespace

base::Result<std::unique_ptr<SignalCanceller>> SignalCanceller::start(base::Context ctx) {
  {
    std::lock_guard lock(gMu);
    gCtx = std::move(ctx);
  }
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    const base::Error err = base::lastWindowsError("SetConsoleCtrlHandler");
    std::lock_guard lock(gMu);
    gCtx.reset();
    return err;
  }
  return std::unique_ptr<SignalCanceller>(new WindowsSignalCanceller());
}

}  // namespace corvane::cmd
