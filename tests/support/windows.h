// Helpers shared by the Windows tests.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace corvane::testsupport {

// True under Wine, whose ntdll exports its version. Tests that Wine forces
// into another arrangement ask this and say so.
inline bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Sets (or, with nullptr, removes) a variable of the process environment
// for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[4096];
    const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
    if (n > 0 && n < 4096) old_ = std::wstring(buf, n);
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// UTF-8 from UTF-16.
inline std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                      0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// A fresh directory under the user's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    std::random_device rd;
    path_ = std::filesystem::path(std::wstring(base, n)) /
            (L"corvane-test-" + std::to_wstring(rd()) + std::to_wstring(::GetCurrentProcessId()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The path as the agent's UTF-8 text, with backslashes.
  [[nodiscard]] std::string str() const { return utf8(path_.native()); }
  [[nodiscard]] std::string str(std::wstring_view sub) const {
    return utf8((path_ / sub).native());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::testsupport
