// What the metrics sampler asks of the operating system: one narrow seam,
// implemented once per platform (system_posix.cpp, ...). Nothing else in the
// package measures the machine.
//
// Every function may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace corvane::metrics {

// The volume that holds a path.
struct DiskUsage {
  std::uint64_t total = 0;  // bytes
  std::uint64_t used = 0;   // bytes: total less the free ones, as df counts
  double usedPercent = 0;   // used / total * 100; 0 for an empty volume
};

// The operating system's own description of itself.
struct PlatformInfo {
  std::string platform;  // product name, e.g. "Debian GNU/Linux 12 (bookworm)"
  std::string family;    // product family, e.g. "debian"
  std::string release;   // version and build, e.g. "12 (6.1.0-18-amd64)"
};

namespace system {

// CPU utilisation of the whole machine, in percent, since the previous call
// in this process (by any caller: the baseline is shared), or since the
// machine started for the first call.
[[nodiscard]] base::Result<double> cpuPercent();
// Used physical memory, in percent.
[[nodiscard]] base::Result<double> memoryPercent();
// Size and use of the volume that holds path.
[[nodiscard]] base::Result<DiskUsage> diskUsage(const std::string& path);
// Whole seconds since the machine started.
[[nodiscard]] base::Result<std::uint64_t> uptimeSeconds();
// Product name, family and version of the operating system.
[[nodiscard]] base::Result<PlatformInfo> platformInfo();
// The host name; empty when it cannot be read.
[[nodiscard]] std::string hostName();
// Logical processors this process may run on; at least 1.
[[nodiscard]] int cpuCount();

}  // namespace system
}  // namespace corvane::metrics
