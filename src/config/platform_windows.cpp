// The configuration's operating-system needs on Windows: the roaming
// application-data directory, and files only the user can read.
#include <windows.h>
#include <shlobj.h>

#include <string>

#include "base/handle.h"
#include "base/win32.h"
#include "config/overrides.h"
#include "config/platform.h"

namespace corvane::config::platform {

namespace {

using base::UniqueNativeHandle;

HANDLE raw(const UniqueNativeHandle& h) { return reinterpret_cast<HANDLE>(h.get()); }

UniqueNativeHandle own(HANDLE h) {
  return UniqueNativeHandle(h == INVALID_HANDLE_VALUE ? base::NativeHandleTraits::invalid()
                                                      : reinterpret_cast<base::NativeHandle>(h));
}

base::Error sysError(std::string_view op, const std::string& path, DWORD err) {
  return base::windowsError(std::string(op) + " " + path, err);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

base::Result<std::string> userConfigDir() {
  // %AppData%, the user's roaming profile; the known-folder lookup covers a
  // process started without the variable.
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(L"APPDATA", buf, 32768);
  if (n > 0 && n < 32768) return base::narrow(std::wstring_view(buf, n));
  PWSTR path = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path))) {
    std::string out = base::narrow(path);
    ::CoTaskMemFree(path);
    if (!out.empty()) return out;
  }
  return base::Error("%AppData% is not defined");
}

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return base::narrow(std::wstring_view(buf, n));
}

base::Status makeOwnerOnlyDirs(const std::string& dir) {
  // A directory below the user's profile inherits the profile's access list,
  // which grants the user alone (and the system and administrators). Create
  // each missing element from the top.
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wide, base::widen(dir));
  std::size_t start = 0;
  if (wide.size() >= 2 && wide[1] == L':') {
    start = 3;
  } else if (wide.size() >= 2 && isSeparator(static_cast<char>(wide[0])) &&
             isSeparator(static_cast<char>(wide[1]))) {
    // \\server\share is never created: skip past it.
    start = wide.find_first_of(L"\\/", 2);
    start = start == std::wstring::npos ? wide.size() : wide.find_first_of(L"\\/", start + 1);
    if (start == std::wstring::npos) start = wide.size();
  }
  for (std::size_t pos = start; pos <= wide.size(); ++pos) {
    if (pos != wide.size() && wide[pos] != L'\\' && wide[pos] != L'/') continue;
    if (pos == 0) continue;
    const std::wstring prefix = wide.substr(0, pos);
    if (::CreateDirectoryW(prefix.c_str(), nullptr)) continue;
    const DWORD err = ::GetLastError();
    const DWORD attrs = ::GetFileAttributesW(prefix.c_str());
    if (err == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;  // a drive root or a directory we may enter but not create
    }
    return sysError("mkdir", base::narrow(prefix), err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err);
  }
  return base::ok();
}

base::Status writeOwnerOnlyFile(const std::string& path, std::string_view data) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wide, base::widen(path));
  UniqueNativeHandle file = own(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return sysError("open", path, ::GetLastError());
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(raw(file), data.data() + done, chunk, &n, nullptr)) {
      return sysError("write", path, ::GetLastError());
    }
    done += n;
  }
  // Flushed before the rename, so a crash cannot leave an empty file in place.
  if (!::FlushFileBuffers(raw(file))) return sysError("sync", path, ::GetLastError());
  if (!::CloseHandle(reinterpret_cast<HANDLE>(file.release()))) {
    return sysError("close", path, ::GetLastError());
  }
  return base::ok();
}

base::Status replaceFile(const std::string& from, const std::string& to) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wfrom, base::widen(from));
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wto, base::widen(to));
  if (!::MoveFileExW(wfrom.c_str(), wto.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return sysError("rename", from, ::GetLastError());
  }
  return base::ok();
}

}  // namespace corvane::config::platform

namespace corvane::config {

// A root names a drive or a share: "C:\x" or "\\server\share\x".
bool isAbsoluteRoot(std::string_view path) { return isWindowsAbsolute(path); }
std::string cleanRoot(std::string_view path) { return cleanWindowsPath(path); }

}  // namespace corvane::config
