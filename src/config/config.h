// The persisted agent configuration: one JSON file, rewritten on every start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timestamp.h"

namespace corvane::config {

struct Config {
  std::string Server;                 // relay "host:port"
  std::string Owner;                  // label sent in "hello"
  std::string Name;                   // display name in the "sys" payload
  std::string PairingCode;            // last code the relay issued
  base::Timestamp CodeIssuedAt;       // when it was received; zero: unset
  std::int64_t CodeLifetimeDays = 0;  // how long a received code stays valid
  std::string MachineID;              // 16 lowercase hex digits when generated
  std::vector<std::string> FileRoots; // absolute File/Sync roots
  std::int64_t MaxFile = 0;           // largest File v1 transfer, bytes
  bool AllowExec = false;
  bool AllowDelete = false;
  bool Insecure = false;              // accept any relay certificate
  std::string CAFile;                 // extra trusted CAs (PEM)
  std::string CertFingerprint;        // pinned relay leaf SHA-256
  std::string IPCPath;                // local endpoint; empty: platform default
  std::string LogLevel;
  std::string ResourceStore;          // enables the shared-resource mode

  // Writes the record: a 0700 directory, a 0600 "<path>.tmp" renamed over
  // path. The previous file stays intact when any step fails.
  [[nodiscard]] base::Status Save(const std::string& path) const;

  // The stored pairing code while it may still be offered at now, else "".
  [[nodiscard]] std::string ValidCode(std::chrono::system_clock::time_point now) const;

  friend bool operator==(const Config&, const Config&) = default;
};

inline constexpr std::int64_t kDefaultMaxFile = 1073741824;  // 1 GiB

[[nodiscard]] Config Defaults();

// The user's configuration directory joined with "corvane" and "agent.json".
[[nodiscard]] base::Result<std::string> DefaultPath();

// Always yields a usable Config: the defaults when the file is missing,
// unreadable or corrupt. The error only reports what went wrong; a missing
// file is not an error.
struct Loaded {
  Config config;
  base::Error err;
};
[[nodiscard]] Loaded Load(const std::string& path);

// The record's JSON text as written to the file (indented, with a final
// line feed).
[[nodiscard]] base::Result<std::string> Marshal(const Config& c);
// Decodes a file's text over the defaults. Member names match regardless of
// letter case, unknown members are ignored, a later duplicate wins; a member
// of the wrong type is an error.
[[nodiscard]] base::Result<Config> Unmarshal(std::string_view text);

// Fills MachineID when it is shorter than 16 bytes: the first 8 bytes of the
// SHA-256 of "<host name>\0<platform><machine-id file>", as hex.
[[nodiscard]] base::Status EnsureMachineID(Config& config);

// The identity source text rule, apart from the OS: hostName and machineIdFile
// may be empty. Exposed for tests.
[[nodiscard]] base::Result<std::string> machineIDFrom(std::string_view hostName,
                                                      std::string_view machineIdFile);

}  // namespace corvane::config
