#include <windows.h>

#include "base/win32.h"

namespace corvane::base {

void WinHandleTraits::free(void* h) { ::CloseHandle(h); }

UniqueWinHandle joinNewJob(void* process) {
  UniqueWinHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  (void)::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info,
                                  sizeof info);
  if (!::AssignProcessToJobObject(job.get(), process)) return {};
  return job;
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    out.push_back(narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

Result<std::wstring> widen(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return Error("text holds a NUL character");
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                      static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return Error("text is not valid UTF-8");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                        out.data(), n);
  return out;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                      0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string windowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error windowsError(std::string_view what, unsigned long code) {
  return Error(std::string(what) + ": " + windowsErrorText(code));
}

Error lastWindowsError(std::string_view what) { return windowsError(what, ::GetLastError()); }

Error windowsOsError(std::string_view op, std::string_view path, unsigned long code) {
  std::string what(op);
  if (!path.empty()) {
    what += ' ';
    what += path;
  }
  std::string text = windowsError(what, code).text();
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Error::withText(kNotExist, std::move(text));
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return Error::withText(kExist, std::move(text));
    case ERROR_ACCESS_DENIED:
      return Error::withText(kPermission, std::move(text));
    case ERROR_DIRECTORY:
      return Error::withText(kNotDirectory, std::move(text));
    default:
      return Error(std::move(text));
  }
}

}  // namespace corvane::base
