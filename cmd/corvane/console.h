// The few things the command needs from the console, one file per platform
// (console_posix.cpp, console_windows.cpp).
#pragma once

#include <string_view>

namespace corvane::cli {

// True when standard error is a terminal: the progress bar is drawn there
// and nowhere else.
[[nodiscard]] bool stderrIsTerminal();
// Standard output carries the remote command's bytes unchanged (no line-end
// translation).
void binaryStdout();
// True when arg starts with a drive ("C:\", "C:/"): a local path, not
// TARGET:PATH. Never on POSIX, where a one-letter target is just a name.
[[nodiscard]] bool startsWithDrive(std::string_view arg);
// Writes all of bytes to standard output or standard error.
void writeOut(std::string_view bytes);
void writeErr(std::string_view bytes);

}  // namespace corvane::cli
