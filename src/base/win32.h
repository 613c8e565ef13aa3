// Helpers for the Windows platform files: text conversion between the
// agent's UTF-8 and the Windows API's UTF-16, and errors from Windows error
// codes. Implemented in win32_windows.cpp; only Windows builds use them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/handle.h"
#include "base/result.h"

namespace corvane::base {

// A Windows HANDLE (a void*) owned; none is NULL. A call that reports
// failure as INVALID_HANDLE_VALUE is checked before its result is wrapped.
struct WinHandleTraits {
  static void* invalid() { return nullptr; }
  static void free(void* h);  // CloseHandle
};
using UniqueWinHandle = ScopedHandle<WinHandleTraits>;

// A new unnamed job that process joins, so that ending the job ends
// everything the process started. Processes may leave it only when they ask
// to (breakaway), and closing it kills nothing. None when it cannot be made
// or joined.
[[nodiscard]] UniqueWinHandle joinNewJob(void* process);

// The process environment as UTF-8 "NAME=value" entries, in the order the
// system lists them (the hidden drive entries "=C:=C:\..." included).
[[nodiscard]] std::vector<std::string> environmentEntries();

// The UTF-16 form of a UTF-8 text. An invalid sequence or a NUL (which would
// cut the text short at the API) is an error.
[[nodiscard]] Result<std::wstring> widen(std::string_view s);
// The UTF-8 form of a UTF-16 text; an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string narrow(std::wstring_view w);
// The system's message for a Windows error code, without the final line
// break; "error <code>" when the system has none.
[[nodiscard]] std::string windowsErrorText(unsigned long code);
// "<what>: <message>".
[[nodiscard]] Error windowsError(std::string_view what, unsigned long code);
// windowsError with GetLastError().
[[nodiscard]] Error lastWindowsError(std::string_view what);
// The error of a failed file-system call on path, like osError for errno
// values: "<op> <path>: <message>", recognised as kNotExist, kExist,
// kPermission or kNotDirectory (ERROR_DIRECTORY) where the Windows error
// code says so.
[[nodiscard]] Error windowsOsError(std::string_view op, std::string_view path, unsigned long code);

}  // namespace corvane::base
