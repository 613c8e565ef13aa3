// The flags of one run, laid over the stored configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace corvane::config {

// One value per overridable flag; present exactly when the flag was given.
struct Overrides {
  std::optional<std::string> server;
  std::optional<std::string> owner;
  std::optional<std::string> name;
  std::optional<bool> insecure;
  std::optional<std::string> ca;
  std::optional<std::string> certFingerprint;
  std::optional<bool> allowExec;
  std::optional<bool> allowDelete;
  std::optional<std::string> ipc;
  std::optional<std::vector<std::string>> fileRoots;
  std::optional<std::int64_t> maxFile;
  std::optional<std::string> logLevel;

  // Lays the present values over config in order, stopping at the first
  // failure (fields before it are already replaced; callers end the program).
  [[nodiscard]] base::Status Apply(Config& config) const;
};

// Whether a -file-root entry is absolute on this platform, and its cleaned
// form (from the platform file). The Windows rule (a drive letter with a separator, or a UNC path) is
// portable string logic, tested everywhere and used by the Windows build.
[[nodiscard]] bool isAbsoluteRoot(std::string_view path);
[[nodiscard]] std::string cleanRoot(std::string_view path);
[[nodiscard]] bool isWindowsAbsolute(std::string_view path);
[[nodiscard]] std::string cleanWindowsPath(std::string_view path);

}  // namespace corvane::config
