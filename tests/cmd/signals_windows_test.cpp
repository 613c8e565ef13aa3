// Console control events cancel the run context while the canceller lives.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "signals.h"
#include "support/windows.h"

namespace corvane::cmd {
namespace {

using namespace std::chrono_literals;

bool cancelledWithin(const base::Context& ctx, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ctx.done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(SignalCanceller, CtrlBreakCancelsTheContext) {
  // The event goes to every process on this console: the test needs one of
  // its own, so that nothing else receives it.
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  base::Context ctx = base::Context::background().withCancel();
  auto canceller = SignalCanceller::start(ctx);
  ASSERT_TRUE(canceller) << canceller.error().text();
  const bool generated = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
  if (!generated && testsupport::underWine()) {
    GTEST_SKIP() << "Wine cannot generate a console control event for a console made by "
                    "AllocConsole";
  }
  ASSERT_TRUE(generated) << ::GetLastError();
  const bool cancelled = cancelledWithin(ctx, 30s);
  if (!cancelled && testsupport::underWine()) {
    GTEST_SKIP() << "Wine does not deliver a console control event that this process "
                    "generates for its own console";
  }
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace corvane::cmd
