#include "metrics/procfs.h"

#include <charconv>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace corvane::metrics::procfs {

namespace {

constexpr std::string_view kBlanks = " \t";

// Calls f for each line of text, without its line feed.
template <class F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The next blank-separated word of s, which is advanced past it; empty at
// the end.
std::string_view nextWord(std::string_view& s) {
  const std::size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(start);
  const std::size_t end = std::min(s.find_first_of(kBlanks), s.size());
  const std::string_view word = s.substr(0, end);
  s.remove_prefix(end);
  return word;
}

std::optional<std::uint64_t> parseUint(std::string_view word) {
  std::uint64_t v = 0;
  const char* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, v);
  if (word.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

bool addChecked(std::uint64_t& sum, std::uint64_t v) {
  if (v > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += v;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  const std::size_t start = s.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  const std::size_t end = s.find_last_not_of(" \t\r");
  return s.substr(start, end - start + 1);
}

// A shell-style value of os-release: "double quoted" with backslash escapes,
// 'single quoted', or bare.
std::string unquote(std::string_view v) {
  v = trimBlanks(v);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

base::Result<CpuTimes> parseStat(std::string_view text) {
  std::optional<std::string_view> cpuLine;
  forEachLine(text, [&](std::string_view line) {
    if (!cpuLine && line.starts_with("cpu") && line.size() > 3 &&
        kBlanks.find(line[3]) != std::string_view::npos) {
      cpuLine = line.substr(3);
    }
  });
  if (!cpuLine) return base::Error("/proc/stat: no cpu line");

  // user nice system idle iowait irq softirq steal [guest guest_nice]
  constexpr std::size_t kCounted = 8;
  constexpr std::size_t kRequired = 4;
  constexpr std::size_t kIdle = 3;
  constexpr std::size_t kIowait = 4;
  std::string_view rest = trimBlanks(*cpuLine);
  CpuTimes t;
  std::size_t column = 0;
  for (std::string_view word = nextWord(rest); !word.empty(); word = nextWord(rest), ++column) {
    const std::optional<std::uint64_t> v = parseUint(word);
    if (!v) return base::Error("/proc/stat: malformed cpu line");
    if (column >= kCounted) continue;
    if (!addChecked(t.total, *v)) return base::Error("/proc/stat: cpu time out of range");
    // Part of total, so it cannot overflow where total did not.
    if (column == kIdle || column == kIowait) t.idle += *v;
  }
  if (column < kRequired) return base::Error("/proc/stat: malformed cpu line");
  return t;
}

double busyPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0;
  const std::uint64_t total = after.total - before.total;
  std::uint64_t idle = after.idle > before.idle ? after.idle - before.idle : 0;
  if (idle > total) idle = total;
  return static_cast<double>(total - idle) * 100.0 / static_cast<double>(total);
}

base::Result<double> parseMeminfo(std::string_view text) {
  std::map<std::string, std::uint64_t, std::less<>> kb;
  forEachLine(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view rest = line.substr(colon + 1);
    if (const auto v = parseUint(nextWord(rest))) {
      kb.emplace(std::string(line.substr(0, colon)), *v);
    }
  });
  const auto field = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const auto it = kb.find(key);
    if (it == kb.end()) return std::nullopt;
    return it->second;
  };

  const std::uint64_t total = field("MemTotal").value_or(0);
  if (total == 0) return base::Error("/proc/meminfo: no MemTotal");
  std::uint64_t available = 0;
  if (const auto a = field("MemAvailable")) {
    available = *a;
  } else {
    for (const std::string_view key : {"MemFree", "Buffers", "Cached"}) {
      if (!addChecked(available, field(key).value_or(0))) available = total;
    }
  }
  if (available > total) available = total;
  return static_cast<double>(total - available) * 100.0 / static_cast<double>(total);
}

base::Result<std::uint64_t> parseUptime(std::string_view text) {
  std::string_view rest = text;
  const std::string_view word = nextWord(rest);
  // Whole seconds: the digits before the decimal point.
  const std::string_view whole = word.substr(0, word.find('.'));
  const std::string_view fraction =
      whole.size() < word.size() ? word.substr(whole.size() + 1) : std::string_view();
  const std::optional<std::uint64_t> seconds = parseUint(whole);
  if (!seconds || (whole.size() < word.size() && !parseUint(fraction))) {
    return base::Error("/proc/uptime: malformed");
  }
  return *seconds;
}

PlatformInfo parseOsRelease(std::string_view text, std::string_view kernelRelease) {
  std::map<std::string, std::string, std::less<>> vars;
  forEachLine(text, [&](std::string_view line) {
    line = trimBlanks(line);
    if (line.empty() || line.front() == '#') return;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    vars.insert_or_assign(std::string(line.substr(0, eq)), unquote(line.substr(eq + 1)));
  });
  const auto first = [&](std::initializer_list<std::string_view> keys,
                         std::string_view fallback) -> std::string {
    for (const std::string_view key : keys) {
      if (const auto it = vars.find(key); it != vars.end() && !it->second.empty()) {
        return it->second;
      }
    }
    return std::string(fallback);
  };

  PlatformInfo info;
  info.platform = first({"PRETTY_NAME", "NAME"}, "Linux");
  // ID_LIKE lists the families a distribution derives from, closest first.
  const std::string families = first({"ID_LIKE", "ID"}, "linux");
  std::string_view words = families;
  const std::string_view closest = nextWord(words);
  info.family = closest.empty() ? std::string("linux") : std::string(closest);

  const std::string version = first({"VERSION_ID"}, "");
  if (!version.empty() && !kernelRelease.empty()) {
    info.release = version + " (" + std::string(kernelRelease) + ")";
  } else if (!version.empty()) {
    info.release = version;
  } else {
    info.release = std::string(kernelRelease);
  }
  return info;
}

}  // namespace corvane::metrics::procfs
