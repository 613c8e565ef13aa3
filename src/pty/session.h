// The record of one terminal session, shared by the plain and the protected
// halves of the Manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/completion.h"
#include "pty/input.h"
#include "pty/manager.h"
#include "pty/pty.h"

namespace corvane::pty {

struct Manager::session {
  std::int64_t id = 0;
  std::string cwd;  // absolute; canonical for a protected session
  std::string controllerID;
  std::string clientID;
  std::shared_ptr<ptyHandle> pty;
  std::string state = "running";  // guarded by the Manager's mu_
  std::atomic<bool> finished{false};
  base::Completion reaped;  // the shell has exited
  inputQueue input;
  bool isProtected = false;
  OutputFunc output;          // protected only
  base::Completion readDone;  // the output reader has ended

  // The exit is reported by whichever comes second of the output reader's
  // end and finish, so it always follows the session's last output and no
  // one has to wait for the reader. finish sets the code and whether to
  // report before it passes.
  std::atomic<int> exitGate{2};
  std::int64_t exitCode = 0;
  bool notifyExit = false;
  base::Completion exited;  // the exit has been reported (or left out)

  // Sessions this one replaced: its first output (and its exit) waits until
  // each of them has reported its exit. Touched by the output reader only,
  // once the session's tasks are started.
  std::vector<std::shared_ptr<session>> after;
};

}  // namespace corvane::pty
