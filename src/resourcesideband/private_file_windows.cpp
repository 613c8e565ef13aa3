#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/handle.h"
#include "base/win32.h"
#include "resourcesideband/private_file.h"

namespace corvane::resourcesideband::privatefile {

namespace {

constexpr int kCreateTries = 10000;

using base::UniqueNativeHandle;

HANDLE raw(const UniqueNativeHandle& h) { return reinterpret_cast<HANDLE>(h.get()); }

UniqueNativeHandle own(HANDLE h) {
  return UniqueNativeHandle(h == INVALID_HANDLE_VALUE ? base::NativeHandleTraits::invalid()
                                                      : reinterpret_cast<base::NativeHandle>(h));
}

// The text form of the user SID of this process's token; empty when it
// cannot be read.
std::wstring currentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const UniqueNativeHandle token = own(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[size]);
  if (!::GetTokenInformation(raw, TokenUser, buf.get(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.get());
  LPWSTR text = nullptr;
  if (user->User.Sid == nullptr || !::ConvertSidToStringSidW(user->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// Security attributes that give full access to the agent's user and the
// system only, nothing inherited: the store holds the authority's private
// key. The user is named by its SID rather than as the object's owner
// rights, which not every system keeps. Freed with LocalFree.
class OwnerOnly {
 public:
  OwnerOnly() {
    const std::wstring user = currentUserSid();
    if (user.empty()) return;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                               nullptr)) {
      sd_ = sd;
      sa_.lpSecurityDescriptor = sd_;
    }
  }
  ~OwnerOnly() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  [[nodiscard]] bool ok() const { return sd_ != nullptr; }
  SECURITY_ATTRIBUTES* get() { return &sa_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

base::Status makeDirs(const std::string& dir) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wide, base::widen(dir));
  OwnerOnly sa;
  if (!sa.ok()) return base::lastWindowsError("security descriptor");
  std::size_t start = 0;
  if (wide.size() >= 2 && wide[1] == L':') {
    start = 3;
  } else if (wide.size() >= 2 && isSeparator(wide[0]) && isSeparator(wide[1])) {
    // \\server\share is never created: skip past it.
    start = wide.find_first_of(L"\\/", 2);
    start = start == std::wstring::npos ? wide.size() : wide.find_first_of(L"\\/", start + 1);
    if (start == std::wstring::npos) start = wide.size();
  }
  for (std::size_t pos = start; pos <= wide.size(); ++pos) {
    if (pos != wide.size() && !isSeparator(wide[pos])) continue;
    if (pos == 0) continue;
    const std::wstring prefix = wide.substr(0, pos);
    if (::CreateDirectoryW(prefix.c_str(), sa.get())) continue;
    const DWORD err = ::GetLastError();
    const DWORD attrs = ::GetFileAttributesW(prefix.c_str());
    if ((err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) &&
        attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    return base::windowsOsError("mkdir", base::narrow(prefix),
                                err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err);
  }
  return base::ok();
}

base::Result<std::string> writeNew(const std::string& dir, std::string_view prefix,
                                   std::string_view data) {
  OwnerOnly sa;
  if (!sa.ok()) return base::lastWindowsError("security descriptor");
  std::string path;
  std::wstring wide;
  UniqueNativeHandle file;
  for (int i = 0; i < kCreateTries && !file; ++i) {
    std::uint8_t rnd[8];
    CORVANE_RETURN_IF_ERROR(base::randomBytes(rnd));
    path = dir + "\\" + std::string(prefix) + base::hexEncode(rnd);
    CORVANE_ASSIGN_OR_RETURN(wide, base::widen(path));
    file = own(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, sa.get(), CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) {
      return base::windowsOsError("open", path, ::GetLastError());
    }
  }
  if (!file) return base::windowsOsError("open", path, ERROR_FILE_EXISTS);
  base::Status st;
  std::size_t done = 0;
  while (done < data.size() && st) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(raw(file), data.data() + done, chunk, &n, nullptr)) {
      st = base::windowsOsError("write", path, ::GetLastError());
    } else {
      done += n;
    }
  }
  if (st && !::FlushFileBuffers(raw(file))) {
    st = base::windowsOsError("sync", path, ::GetLastError());
  }
  if (!::CloseHandle(reinterpret_cast<HANDLE>(file.release())) && st) {
    st = base::windowsOsError("close", path, ::GetLastError());
  }
  if (!st) {
    ::DeleteFileW(wide.c_str());
    return st.error();
  }
  return path;
}

base::Status replace(const std::string& from, const std::string& to) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wfrom, base::widen(from));
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wto, base::widen(to));
  if (!::MoveFileExW(wfrom.c_str(), wto.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::windowsOsError("rename", from, ::GetLastError());
  }
  return base::ok();
}

void remove(const std::string& path) {
  if (auto wide = base::widen(path); wide) ::DeleteFileW(wide->c_str());
}

}  // namespace corvane::resourcesideband::privatefile
