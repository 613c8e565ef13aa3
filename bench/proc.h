// What the benchmarks share: where they keep their files, and what they read
// of a process (their own or an agent's) from /proc.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::benchsupport {

// CORVANE_BENCH_DIR, or `name` below the working directory (keep it off
// tmpfs: the disk is part of what is measured); made when missing.
inline std::filesystem::path scratchDir(const char* name) {
  const char* env = std::getenv("CORVANE_BENCH_DIR");
  std::filesystem::path dir =
      env != nullptr ? std::filesystem::path(env) : std::filesystem::current_path() / name;
  std::filesystem::create_directories(dir);
  return dir;
}

// A field of /proc/<proc>/status ("VmRSS", "VmHWM" in KiB; "Threads"); proc
// is "self" or a process id. 0 when it cannot be read.
inline double statusField(const std::string& proc, const std::string& name) {
  std::ifstream in("/proc/" + proc + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1));
  }
  return 0;
}
inline double statusField(pid_t pid, const std::string& name) {
  return statusField(std::to_string(pid), name);
}

// Resets the peak resident set (VmHWM) to the current one.
inline void resetPeak(const std::string& proc = "self") {
  std::ofstream("/proc/" + proc + "/clear_refs") << "5";
}
inline void resetPeak(pid_t pid) { resetPeak(std::to_string(pid)); }

// Raises the limit of open descriptors to the hard limit, for benchmarks
// that hold a thousand connections.
inline void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace corvane::benchsupport
