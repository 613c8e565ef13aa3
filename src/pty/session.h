// The record of one terminal session, shared by the plain and the protected
// halves of the Manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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
  OutputFunc output;         // protected only
  base::Completion readDone;  // the output reader has ended
};

}  // namespace corvane::pty
