// Pieces of the Windows terminal backend (pty_windows.cpp) that its tests
// call directly. Windows only.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane::pty {

// The shell's command line from the values of COMSPEC and SystemRoot: see
// windowsShellCommand (controller_target.h).
[[nodiscard]] std::wstring shellCommand(std::wstring_view comspec, std::wstring_view systemRoot);

// The shell's UTF-16 environment block from the agent's entries
// ("NAME=value", UTF-8): shellEnvironment's entries, each followed by a NUL,
// and a final NUL.
[[nodiscard]] std::wstring windowsEnvironment(std::span<const std::string> agentEnv,
                                              std::string_view target);

// Gives the agent a console of its own, hidden, when it has none; once per
// process. A failure is ignored: creating a shell then reports it.
void ensureConsole();

}  // namespace corvane::pty
