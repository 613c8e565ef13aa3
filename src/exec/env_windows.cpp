// The inherited environment on Windows: names are compared without regard
// to letter case, and an entry keeps the spelling the system lists it with.
#include <array>
#include <string_view>
#include <unordered_map>

#include "base/win32.h"
#include "exec/env.h"

namespace corvane::exec {

namespace {

// What a program needs to run at all: the system's own directories, the
// search path and its extensions, the command interpreter, the temporary
// directories, the user's profile and name, the processors. Nothing that
// holds the agent's own secrets or configuration.
constexpr std::array<std::string_view, 15> kBaseNames = {
    "SystemRoot", "SystemDrive", "windir",      "Path",     "PATHEXT",
    "COMSPEC",    "TEMP",        "TMP",         "USERPROFILE", "APPDATA",
    "LOCALAPPDATA", "USERNAME",  "USERDOMAIN",  "NUMBER_OF_PROCESSORS",
    "PROCESSOR_ARCHITECTURE"};

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upperAscii(a[i]) != upperAscii(b[i])) return false;
  }
  return true;
}

// The name of an entry; a leading "=" belongs to it (the hidden "=C:=C:\x").
std::string_view nameOf(std::string_view entry) {
  const std::size_t eq = entry.find('=', 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::string foldedName(std::string_view entry) {
  std::string name(nameOf(entry));
  for (char& c : name) c = upperAscii(c);
  return name;
}

}  // namespace

std::vector<std::string> baseEnvOf(std::span<const std::string> environment) {
  std::vector<std::string> out;
  for (const std::string& e : environment) {
    for (const std::string_view name : kBaseNames) {
      if (e.size() > name.size() && e[name.size()] == '=' &&
          equalFold(std::string_view(e).substr(0, name.size()), name)) {
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> baseEnv() { return baseEnvOf(base::environmentEntries()); }

std::vector<std::string> mergeEnv(std::span<const std::string> entries) {
  std::unordered_map<std::string, std::size_t> slot;  // upper-cased name -> index in out
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    std::string name = foldedName(e);
    if (auto it = slot.find(name); it != slot.end()) {
      out[it->second] = e;
      continue;
    }
    slot.emplace(std::move(name), out.size());
    out.push_back(e);
  }
  return out;
}

}  // namespace corvane::exec
