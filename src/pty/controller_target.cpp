#include "pty/controller_target.h"

#include <algorithm>

namespace corvane::pty {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

bool targetChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

bool validTarget(std::string_view target) {
  return !target.empty() && target.size() <= kMaxTargetLength &&
         std::all_of(target.begin(), target.end(), targetChar);
}

std::string firstDefaultTarget(std::span<const std::string> targets) {
  if (targets.empty() || !validTarget(targets.front())) return "";
  return targets.front();
}

std::vector<std::string> shellEnvironment(std::span<const std::string> agentEnv,
                                          std::string_view target) {
  std::vector<std::string> out;
  out.reserve(agentEnv.size() + 1);
  for (const std::string& entry : agentEnv) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (equalFold(name, kDefaultTargetVar)) continue;
    out.push_back(entry);
  }
  if (!target.empty()) out.push_back(std::string(kDefaultTargetVar) + "=" + std::string(target));
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return lowerCopy(a) < lowerCopy(b);
  });
  return out;
}

std::string environmentBlock(std::span<const std::string> entries) {
  std::string block;
  for (const std::string& e : entries) {
    block += e;
    block.push_back('\0');
  }
  if (entries.empty()) block.push_back('\0');
  block.push_back('\0');
  return block;
}

std::string windowsShellCommand(std::string_view comspec, std::string_view systemRoot) {
  constexpr std::string_view kSuffix = "\\cmd.exe";
  if (!comspec.empty()) {
    const std::string lower = lowerCopy(comspec);
    if (lower.size() >= kSuffix.size() && lower.ends_with(kSuffix)) return std::string(comspec);
  }
  if (!systemRoot.empty()) return std::string(systemRoot) + "\\System32\\cmd.exe";
  return "cmd.exe";
}

}  // namespace corvane::pty
