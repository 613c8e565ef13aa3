// The agent's command line.
//
// Each flag is -name or --name, its value joined by "=" or as the next
// argument; a boolean flag takes no separate value (-name sets it, -name=false
// clears it). Parsing stops at the first argument that is not a flag, or
// after "--".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/overrides.h"

namespace corvane::cmd {

struct Flags {
  std::optional<std::string> configPath;     // -config
  std::optional<std::string> resourceStore;  // -resource-store
  bool version = false;                      // -version
  config::Overrides overrides;               // every other flag that was given
  std::vector<std::string> rest;             // arguments after the flags
};

struct ParseOutcome {
  enum class Kind { kRun, kHelp, kError } kind = Kind::kRun;
  Flags flags;
  std::string error;  // for kError: the line printed before the usage
};

// defaultConfigPath is shown in the usage as -config's default.
[[nodiscard]] ParseOutcome parseFlags(const std::vector<std::string>& args,
                                      std::string_view defaultConfigPath);

// "Usage of corvane-agent:" and each flag in name order with its kind, help
// text and non-empty default.
[[nodiscard]] std::string usage(std::string_view defaultConfigPath);

// A signed 64-bit integer as flag values take it: an optional sign, then
// decimal, or 0x / 0o / 0b / leading-0 prefixed; '_' may separate digits
// (or a prefix from a digit).
struct FlagInt {
  std::optional<std::int64_t> value;
  bool outOfRange = false;  // well formed but too large for 64 bits
};
[[nodiscard]] FlagInt parseFlagInt(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and their false forms.
[[nodiscard]] std::optional<bool> parseFlagBool(std::string_view text);

}  // namespace corvane::cmd
