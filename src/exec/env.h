// The environment a command inherits from the agent.
//
// A command never sees the agent's whole environment: only a fixed set of
// variables that programs need to run at all (the search path, the user's
// home and name, the shell, the locale, the temporary directory, the time
// zone), taken from the agent's own environment, and then the variables the
// request sets. Which names belong to the set, and whether names differ in
// letter case, is the platform's.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace corvane::exec {

// The entries of the agent's environment that a command inherits, as
// name=value, in the order the system lists them. Read afresh on each call.
[[nodiscard]] std::vector<std::string> baseEnv();
// The same selection from a given environment list (for tests).
[[nodiscard]] std::vector<std::string> baseEnvOf(std::span<const std::string> environment);

// entries with every name kept once: where a name occurs more than once, the
// last entry wins and takes the place of the first.
[[nodiscard]] std::vector<std::string> mergeEnv(std::span<const std::string> entries);

}  // namespace corvane::exec
