// The `corvane` command: local tools of the agent's own user.
//
//   corvane exec TARGET -- PROGRAM ARGS...   run a command on another endpoint
//   corvane cp [--overwrite] SRC DST         copy a file to or from one
//   corvane sync [OPTIONS] SRC DST           synchronise a directory with one
//
// It reaches the agent on its local endpoint (--ipc, else the agent's
// configured "ipc_path", else $CORVANE_SOCKET, else the per-user default),
// writes one request and reads the answers until the agent closes the
// connection. Ctrl+C writes the one cancellation line and waits for the
// agent's final answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// Exit statuses of the command itself; a remote command's own exit code
// (0 to 255) passes through otherwise.
inline constexpr int kFailed = 1;         // a copy or sync failed or was refused; the
                                          // agent cannot be reached
inline constexpr int kUsage = 2;          // bad arguments
inline constexpr int kTimedOut = 124;     // the remote command ran past its time limit
inline constexpr int kRemoteFailed = 125; // refused, failed, or ended without an exit code
inline constexpr int kInterrupted = 130;  // cancelled with Ctrl+C

// TARGET:PATH. An argument without a colon, with a path separator before
// its first colon, or (on Windows) that starts with a drive ("C:\", "C:/")
// is a local path.
struct RemotePath {
  std::string target;
  std::string path;
};
[[nodiscard]] std::optional<RemotePath> parseRemote(std::string_view arg);

// One line of the progress bar: bytes done and total, percent, a bar, the
// rate over elapsed and the time left.
[[nodiscard]] std::string renderProgress(std::int64_t done, std::int64_t total,
                                         std::chrono::steady_clock::duration elapsed);

// Runs the command line (without the program name); returns the exit status.
[[nodiscard]] int run(const std::vector<std::string>& args);

}  // namespace corvane::cli
