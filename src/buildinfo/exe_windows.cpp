#include <windows.h>

#include <string>

#include "buildinfo/exe.h"

namespace corvane::buildinfo {

base::Result<std::string> executablePath() {
  std::wstring wide(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
  if (n == 0 || n >= wide.size()) return base::Error("GetModuleFileNameW failed");
  wide.resize(n);
  const int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), out.data(), len, nullptr,
                      nullptr);
  return out;
}

}  // namespace corvane::buildinfo
