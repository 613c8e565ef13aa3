// Readers of the text files in which Linux describes itself: /proc/stat,
// /proc/meminfo, /proc/uptime and os-release. They take the text, not the
// file, so that they can be checked against literal file contents.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "metrics/system.h"

namespace corvane::metrics::procfs {

// Time the machine's processors spent since boot, in clock ticks.
struct CpuTimes {
  std::uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal
  std::uint64_t idle = 0;   // idle + iowait
  friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};

// The machine-wide "cpu" line of /proc/stat. Guest time is left out: the
// kernel already counts it in user and nice. Kernels that write fewer than
// eight columns have the missing ones counted as 0; fewer than four columns,
// no "cpu" line or a column that is not a number is an error.
[[nodiscard]] base::Result<CpuTimes> parseStat(std::string_view text);

// The busy share of the time between two readings, in percent (0 to 100);
// 0 when no time passed between them or the counters went backwards.
[[nodiscard]] double busyPercent(const CpuTimes& before, const CpuTimes& after);

// Used memory in percent from /proc/meminfo: MemTotal less MemAvailable.
// Kernels without MemAvailable (before 3.14) have it estimated as MemFree +
// Buffers + Cached. An error when MemTotal is missing or 0.
[[nodiscard]] base::Result<double> parseMeminfo(std::string_view text);

// Whole seconds since boot from the first column of /proc/uptime.
[[nodiscard]] base::Result<std::uint64_t> parseUptime(std::string_view text);

// Platform information from the text of os-release and the kernel release
// (uname -r): platform is PRETTY_NAME, else NAME, else "Linux"; family the
// first word of ID_LIKE, else ID, else "linux"; release VERSION_ID followed
// by the kernel release in parentheses (either alone when the other is
// empty). Values may be quoted as in a shell; lines that are not
// assignments are skipped, so any text gives a result.
[[nodiscard]] PlatformInfo parseOsRelease(std::string_view text, std::string_view kernelRelease);

}  // namespace corvane::metrics::procfs
