#include <windows.h>

#include <string>

#include "base/win32.h"
#include "ipc/broker.h"

namespace corvane::ipc {

namespace {

// A variable of the process environment as UTF-8, read in UTF-16 so that a
// name outside the ANSI code page arrives whole; "" when unset.
std::string environmentVariable(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return base::narrow(buf);
    }
    buf.resize(n);
  }
}

}  // namespace

std::string DefaultPath() {
  if (std::string env = environmentVariable(L"CORVANE_SOCKET"); !env.empty()) return env;
  // A pipe per user: the name carries the user, and its access list admits
  // that user alone.
  return "\\\\.\\pipe\\corvane-" + pipeNameUser(environmentVariable(L"USERNAME"));
}

}  // namespace corvane::ipc
