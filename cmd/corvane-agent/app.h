// The program: start-up in its fixed order, then the supervisor.
#pragma once

#include <string>
#include <vector>

namespace corvane::cmd {

// Exit statuses.
inline constexpr int kExitOK = 0;       // orderly stop
inline constexpr int kExitFailure = 1;  // could not run
inline constexpr int kExitUsage = 2;    // bad flag or stored value

// Runs the agent with the arguments after the program name; returns the
// exit status.
[[nodiscard]] int run(const std::vector<std::string>& args);

}  // namespace corvane::cmd
