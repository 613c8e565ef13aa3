// Directory browsing's file-system needs on Windows.
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>

#include "base/handle.h"
#include "base/path.h"
#include "base/win32.h"
#include "dirservice/fs.h"

namespace corvane::dirservice::fs {

namespace {

using base::UniqueNativeHandle;

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochTicks = 116444736000000000;

HANDLE raw(const UniqueNativeHandle& h) { return reinterpret_cast<HANDLE>(h.get()); }

base::Error lastError(std::string_view op, const std::string& path) {
  return base::windowsOsError(op, path, ::GetLastError());
}

// Opens the item itself: a final link or junction is not followed.
base::Result<UniqueNativeHandle> openItem(const std::string& path, bool followLinks) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wide, base::widen(path));
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("lstat", path);
  return UniqueNativeHandle(reinterpret_cast<base::NativeHandle>(h));
}

// The user-mode layout of a symbolic link's reparse data (the system
// headers keep it for drivers).
struct SymlinkReparseBuffer {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
  ULONG Flags;
  WCHAR PathBuffer[1];
};

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
std::wstring withoutDevicePrefix(std::wstring p) {
  if (p.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + p.substr(8);
  if (p.starts_with(L"\\\\?\\") || p.starts_with(L"\\??\\")) return p.substr(4);
  return p;
}

}  // namespace

base::Result<Stat> lstat(const std::string& path) {
  CORVANE_ASSIGN_OR_RETURN(const UniqueNativeHandle h, openItem(path, false));
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(raw(h), FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(raw(h), FileStandardInfo, &standard, sizeof standard) ||
      !::GetFileInformationByHandleEx(raw(h), FileAttributeTagInfo, &tag, sizeof tag)) {
    return lastError("lstat", path);
  }
  const bool reparse = (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  Stat out;
  // Only symbolic links are links; junctions and other reparse points are
  // listed as files.
  if (reparse && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    out.kind = Kind::kLink;
  } else if (!reparse && standard.Directory) {
    out.kind = Kind::kDirectory;
  }
  out.size = standard.EndOfFile.QuadPart;
  // The read-only attribute stands for the write bits; directories add the
  // execute bits.
  out.perm = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0666u;
  if (out.kind == Kind::kDirectory) out.perm |= 0111u;
  const std::int64_t ticks = basic.LastWriteTime.QuadPart - kEpochTicks;
  std::int64_t sec = ticks / 10000000;
  std::int64_t rem = ticks % 10000000;
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  out.mtimeSec = sec;
  out.mtimeNanos = static_cast<std::int32_t>(rem * 100);
  // Owner and group stay empty: Windows has no such pair of names.
  return out;
}

base::Result<std::string> readLink(const std::string& path) {
  CORVANE_ASSIGN_OR_RETURN(const UniqueNativeHandle h, openItem(path, false));
  std::vector<std::uint64_t> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE / 8);
  DWORD got = 0;
  if (!::DeviceIoControl(raw(h), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                         static_cast<DWORD>(buf.size() * 8), &got, nullptr)) {
    return lastError("readlink", path);
  }
  const auto* rp = reinterpret_cast<const SymlinkReparseBuffer*>(buf.data());
  if (got < offsetof(SymlinkReparseBuffer, PathBuffer) || rp->ReparseTag != IO_REPARSE_TAG_SYMLINK) {
    return base::windowsOsError("readlink", path, ERROR_NOT_A_REPARSE_POINT);
  }
  const std::size_t limit = got - offsetof(SymlinkReparseBuffer, PathBuffer);
  auto name = [&](USHORT offset, USHORT length) -> std::wstring {
    if (static_cast<std::size_t>(offset) + length > limit) return {};
    return std::wstring(rp->PathBuffer + offset / sizeof(WCHAR), length / sizeof(WCHAR));
  };
  std::wstring target = name(rp->PrintNameOffset, rp->PrintNameLength);
  if (target.empty()) {
    target = withoutDevicePrefix(name(rp->SubstituteNameOffset, rp->SubstituteNameLength));
  }
  if (target.empty()) return base::windowsOsError("readlink", path, ERROR_INVALID_REPARSE_DATA);
  return base::narrow(target);
}

base::Result<std::string> resolve(const std::string& path) {
  CORVANE_ASSIGN_OR_RETURN(const UniqueNativeHandle h, openItem(path, true));
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(raw(h), buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return lastError("lstat", path);
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  return base::cleanPlatformPath(base::narrow(withoutDevicePrefix(std::move(buf))));
}

base::Result<std::vector<std::string>> readDir(const std::string& path) {
  auto wide = base::widen(path);
  if (!wide) return base::windowsOsError("open", path, ERROR_INVALID_NAME);
  std::wstring pattern = *wide;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};  // empty
    return base::windowsOsError("open", path, err);
  }
  std::vector<std::string> names;
  DWORD err = ERROR_NO_MORE_FILES;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(base::narrow(name));
  } while (::FindNextFileW(find, &data) || ((err = ::GetLastError()), false));
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return base::windowsOsError("readdirent", path, err);
  return names;
}

}  // namespace corvane::dirservice::fs
