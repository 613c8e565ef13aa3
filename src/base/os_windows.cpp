#include <windows.h>

#include <time.h>

#include <algorithm>
#include <string>

#include "base/os.h"
#include "base/win32.h"

namespace corvane::base::os {

void writeStderr(std::string_view text) noexcept {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    if (!::WriteFile(h, p, chunk, &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

std::int32_t localOffsetSeconds(std::int64_t unixSeconds) {
  // The local broken-down time read back as if it were UTC: the difference
  // is the offset in force.
  const __time64_t t = unixSeconds;
  struct tm local {};
  if (_localtime64_s(&local, &t) != 0) return 0;
  const __time64_t asUtc = _mkgmtime64(&local);
  if (asUtc == -1) return 0;
  return static_cast<std::int32_t>(asUtc - t);
}

Status readFile(std::string_view utf8Path, std::span<std::uint8_t> buf,
                const std::function<Status(std::span<const std::uint8_t>)>& fn) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wide, widen(utf8Path));
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsOsError("open", utf8Path, ::GetLastError());
  const UniqueWinHandle file(h);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf.data(), want, &n, nullptr)) {
      return windowsOsError("read", utf8Path, ::GetLastError());
    }
    if (n == 0) return ok();
    CORVANE_RETURN_IF_ERROR(fn(buf.first(n)));
  }
}

}  // namespace corvane::base::os
