// corvane-store's logic, apart from the entry point that hands it the
// arguments as UTF-8 text (main_posix.cpp, main_windows.cpp).
#pragma once

#include <string>
#include <vector>

namespace corvane::storetool {

// Runs the tool with its arguments (the program name left out); the exit
// status.
[[nodiscard]] int run(const std::vector<std::string>& args);

}  // namespace corvane::storetool
