#include "config/overrides.h"

#include <algorithm>

#include "base/address.h"
#include "base/path.h"

namespace corvane::config {

using base::Error;
using base::Result;
using base::Status;

namespace {

bool isSlash(char c) { return c == '/' || c == '\\'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool isWindowsAbsolute(std::string_view p) {
  // "C:\x" or "C:/x": a drive letter with a separator.
  if (p.size() >= 3 && isLetter(p[0]) && p[1] == ':' && isSlash(p[2])) return true;
  // "\\server\share...": a UNC path names a server and a share.
  if (p.size() >= 2 && isSlash(p[0]) && isSlash(p[1])) {
    std::string_view rest = p.substr(2);
    const auto sep = std::ranges::find_if(rest, isSlash);
    if (sep == rest.begin() || sep == rest.end()) return false;
    const std::string_view share(sep + 1, rest.end());
    return !share.empty() && !isSlash(share[0]);
  }
  return false;
}

std::string cleanWindowsPath(std::string_view p) {
  // The volume ("C:" or "\\server\share") stays as it is; the rest is
  // cleaned like a slash path and written with backslashes.
  std::string volume;
  std::string_view rest = p;
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') {
    volume = p.substr(0, 2);
    rest = p.substr(2);
  } else if (p.size() >= 2 && isSlash(p[0]) && isSlash(p[1])) {
    std::size_t i = 2;
    int parts = 0;
    while (i < p.size() && parts < 2) {
      const std::size_t start = i;
      while (i < p.size() && !isSlash(p[i])) ++i;
      if (i == start) break;
      ++parts;
      if (parts < 2 && i < p.size()) ++i;
    }
    volume = "\\\\" + std::string(p.substr(2, i - 2));
    rest = p.substr(i);
  }
  std::string slashes(rest);
  std::ranges::replace(slashes, '\\', '/');
  std::string cleaned = slashes.empty() ? std::string() : base::cleanPath(slashes);
  std::ranges::replace(cleaned, '/', '\\');
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  if (cleaned == "." && !volume.empty()) cleaned.clear();
  return volume + cleaned;
}

Status Overrides::Apply(Config& c) const {
  if (server) {
    if (server->empty()) return Error("server must not be empty");
    if (!base::splitHostPort(*server)) return Error("server must be host:port");
    c.Server = *server;
  }
  if (owner) c.Owner = *owner;
  if (name) c.Name = *name;
  if (insecure) c.Insecure = *insecure;
  if (ca) c.CAFile = *ca;
  if (certFingerprint) c.CertFingerprint = *certFingerprint;
  if (allowExec) c.AllowExec = *allowExec;
  if (allowDelete) c.AllowDelete = *allowDelete;
  if (ipc) c.IPCPath = *ipc;
  if (maxFile) {
    if (*maxFile < 1) return Error("max-file must be positive");
    c.MaxFile = *maxFile;
  }
  if (fileRoots) {
    std::vector<std::string> roots;
    for (const std::string& raw : *fileRoots) {
      if (!isAbsoluteRoot(raw)) return Error("file-root must be absolute");
      std::string cleaned = cleanRoot(raw);
      if (std::ranges::find(roots, cleaned) == roots.end()) roots.push_back(std::move(cleaned));
    }
    c.FileRoots = std::move(roots);
  }
  if (logLevel) {
    static constexpr std::string_view kLevels[] = {"debug", "info", "warn", "error"};
    if (std::ranges::find(kLevels, *logLevel) == std::end(kLevels)) {
      return Error("log-level must be debug, info, warn, or error");
    }
    c.LogLevel = *logLevel;
  }
  return base::ok();
}

}  // namespace corvane::config
