// What this build is: version, source revision, toolchain, target, and the
// SHA-256 of the running executable. Computed once, kept for the process.
#pragma once

#include <string>
#include <string_view>

namespace corvane::buildinfo {

inline constexpr std::string_view kVersion = "0.1.0";

// The build target's operating system and architecture names.
#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
#else
inline constexpr std::string_view kOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArch = "386";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

// "0.1.0 (git 1a2b3c4 dirty, g++ 12.2.0, linux/amd64) sha256=0123456789abcdef"
[[nodiscard]] const std::string& Short();
// Short(), then "committed <time>" when known, then "sha256    <whole hash>",
// one per line, no final line feed.
[[nodiscard]] const std::string& Full();

// The executable's SHA-256 as 64 lowercase hex digits, or "unavailable".
[[nodiscard]] const std::string& SelfSHA256();
// The revision stamped into the build; empty when built outside a checkout.
[[nodiscard]] const std::string& Revision();
// The commit time stamped into the build; may be empty.
[[nodiscard]] const std::string& Committed();
// True when the build stamp says the working tree was modified.
[[nodiscard]] bool Dirty();
// The compiler that built this program and its version, e.g. "g++ 12.2.0".
[[nodiscard]] std::string_view Toolchain();

// The version text from its parts; exposed for tests.
struct Parts {
  std::string_view revision;
  std::string_view committed;
  bool dirty = false;
  std::string_view toolchain;
  std::string_view selfHash;
};
[[nodiscard]] std::string formatShort(const Parts& p);
[[nodiscard]] std::string formatFull(const Parts& p);

}  // namespace corvane::buildinfo
