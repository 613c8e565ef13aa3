#include <windows.h>
#include <shlobj.h>

#include "base/user.h"
#include "base/win32.h"

namespace corvane::base {

Result<std::string> userHomeDir() {
  // The profile directory: %USERPROFILE%, or the known folder for a process
  // started without the variable.
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", buf, 32768);
  if (n > 0 && n < 32768) return narrow(std::wstring_view(buf, n));
  PWSTR path = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) {
    std::string out = narrow(path);
    ::CoTaskMemFree(path);
    if (!out.empty()) return out;
  }
  return Error("user home directory unknown");
}

}  // namespace corvane::base
