// Helpers for tests that start real processes.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace corvane::testsupport {

// True while a process with that identifier exists and is not a zombie
// (a zombie has ended; whether it was collected is its parent's business).
inline bool processRunning(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return false;
  const std::size_t p = line.rfind(')');
  return p != std::string::npos && p + 2 < line.size() && line[p + 2] != 'Z';
}

// True while the process exists at all, collected or not.
inline bool processExists(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  return static_cast<bool>(f);
}

}  // namespace corvane::testsupport
