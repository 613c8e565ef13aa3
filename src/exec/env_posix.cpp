// The inherited environment on POSIX systems: names are case-sensitive.
#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "exec/env.h"

extern char** environ;  // NOLINT: the process environment has no header of its own

namespace corvane::exec {

namespace {

// What a program needs to find other programs, its user, its shell, its
// locale, a place for temporary files and the local time; nothing that holds
// the agent's own secrets or configuration.
constexpr std::array<std::string_view, 9> kBaseNames = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "TMPDIR", "TZ"};

std::string_view nameOf(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> baseEnvOf(std::span<const std::string> environment) {
  std::vector<std::string> out;
  for (const std::string& e : environment) {
    const std::size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name(e.data(), eq);
    if (std::find(kBaseNames.begin(), kBaseNames.end(), name) != kBaseNames.end()) {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<std::string> baseEnv() {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  return baseEnvOf(all);
}

std::vector<std::string> mergeEnv(std::span<const std::string> entries) {
  // Keys view into entries, which outlive the map.
  std::unordered_map<std::string_view, std::size_t> slot;  // name -> index in out
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    const std::string_view name = nameOf(e);
    if (auto it = slot.find(name); it != slot.end()) {
      out[it->second] = e;
      continue;
    }
    slot.emplace(name, out.size());
    out.push_back(e);
  }
  return out;
}

}  // namespace corvane::exec
