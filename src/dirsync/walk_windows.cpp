// The tree operations' file-system calls on Windows: relative opens
// (NtCreateFile with a root directory handle) of one element at a time,
// always with FILE_OPEN_REPARSE_POINT, so a symbolic link or junction is
// looked at, created next to or removed as itself and never followed.
#include <windows.h>
#include <winternl.h>

#include "base/win32.h"
#include "dirsync/walk_sys.h"
#include "file/rooted.h"

namespace corvane::dirsync::sys {

namespace {

using base::UniqueNativeHandle;

// NTSTATUS values this file tells apart (ntstatus.h clashes with windows.h).
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochTicks = 116444736000000000;

HANDLE raw(base::NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

// One element: no separator (a relative open would follow it into a
// subdirectory, through a junction on the way), no stream or drive part.
base::Result<std::wstring> elementName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(":\\/") != std::string_view::npos) {
    return file::kUnsafePath;
  }
  auto wide = base::widen(name);
  if (!wide) return file::kUnsafePath;
  return std::move(*wide);
}

base::Error ntError(std::string_view op, std::string_view path, NTSTATUS status) {
  return base::windowsOsError(op, path, ::RtlNtStatusToDosError(status));
}

NTSTATUS openRelative(base::NativeHandle dir, const std::wstring& name, ACCESS_MASK access,
                      ULONG disposition, ULONG options, UniqueNativeHandle& out) {
  if (name.size() * sizeof(wchar_t) > 0xFFF0) return kStatusObjectNameNotFound;
  UNICODE_STRING us;
  us.Buffer = const_cast<wchar_t*>(name.c_str());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, raw(dir), nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS st = ::NtCreateFile(
      &h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll, disposition,
      options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (st >= 0 && h != nullptr && h != INVALID_HANDLE_VALUE) {
    out = UniqueNativeHandle(reinterpret_cast<base::NativeHandle>(h));
  }
  return st;
}

// A symbolic link or junction: an entry that names another one.
bool isNameSurrogate(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

}  // namespace

base::Result<std::vector<std::string>> listNames(base::NativeHandle dir, std::string_view path) {
  std::vector<std::string> names;
  std::vector<std::uint64_t> buf(64 * 1024 / 8);
  FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(raw(dir), cls, buf.data(),
                                        static_cast<DWORD>(buf.size() * 8))) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) return names;
      return base::windowsOsError("readdir", path, err);
    }
    cls = FileFullDirectoryInfo;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf.data());
    for (std::size_t off = 0;;) {
      const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes + off);
      const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(base::narrow(name));
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
}

base::Result<Info> statAt(base::NativeHandle dir, std::string_view name, std::string_view path) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wname, elementName(name));
  UniqueNativeHandle h;
  const NTSTATUS st = openRelative(dir, wname, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, h);
  if (st < 0) return ntError("lstat", path, st);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  const HANDLE hh = raw(h.get());
  if (!::GetFileInformationByHandleEx(hh, FileAttributeTagInfo, &tag, sizeof tag) ||
      !::GetFileInformationByHandleEx(hh, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(hh, FileStandardInfo, &standard, sizeof standard)) {
    return base::windowsOsError("lstat", path, ::GetLastError());
  }
  // The read-only attribute stands for the write bits.
  const bool readOnly = (tag.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  Info info;
  if (isNameSurrogate(tag.FileAttributes, tag.ReparseTag)) {
    info.kind = Kind::kLink;
    info.mode = 0777;
  } else if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = Kind::kDir;
    info.mode = readOnly ? 0555u : 0777u;
  } else if ((tag.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    info.kind = Kind::kSpecial;
  } else {
    // Other reparse points (cloud placeholders, deduplicated files) are
    // files whose content the file system's filter supplies.
    info.kind = Kind::kFile;
    info.mode = readOnly ? 0444u : 0666u;
    info.size = standard.EndOfFile.QuadPart;
    const std::int64_t ticks = basic.LastWriteTime.QuadPart - kEpochTicks;
    // Floor division: a time before 1970 loses its sub-millisecond part too.
    info.mtimeMS = ticks >= 0 ? ticks / 10000 : -((-ticks + 9999) / 10000);
  }
  return info;
}

base::Status mkdirAt(base::NativeHandle dir, std::string_view name, std::uint32_t mode,
                     std::string_view path) {
  // Windows keeps no permission bits on a directory; its read-only
  // attribute means something else there (a customised folder).
  (void)mode;
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wname, elementName(name));
  UniqueNativeHandle h;
  const NTSTATUS st =
      openRelative(dir, wname, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, h);
  if (st < 0) return ntError("mkdir", path, st);
  return base::ok();
}

base::Status removeAt(base::NativeHandle dir, std::string_view name, bool isDir,
                      std::string_view path) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wname, elementName(name));
  UniqueNativeHandle h;
  NTSTATUS st = openRelative(dir, wname, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_OPEN, isDir ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, h);
  if (st < 0) return ntError("remove", path, st);
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(raw(h.get()), FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    // A read-only entry cannot be marked for deletion; the attribute goes
    // with it.
    FILE_BASIC_INFO set{};
    set.FileAttributes = (basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) |
                         FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(raw(h.get()), FileBasicInfo, &set, sizeof set);
  }
  // FILE_DISPOSITION_INFORMATION: one flag (its member's name differs
  // between SDKs and collides with the DeleteFile macro). A directory that
  // is not empty fails here with ERROR_DIR_NOT_EMPTY.
  struct {
    BOOLEAN deleteFile;
  } disp{TRUE};
  IO_STATUS_BLOCK io{};
  st = ::NtSetInformationFile(raw(h.get()), &io, &disp, sizeof disp, FileDispositionInformation);
  if (st < 0) return ntError("remove", path, st);
  return base::ok();
}

base::Status mkdirPath(std::string_view path, std::uint32_t mode) {
  (void)mode;
  auto wide = base::widen(path);
  if (!wide) return file::kUnsafePath;
  if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
    return base::windowsOsError("mkdir", path, ::GetLastError());
  }
  return base::ok();
}

}  // namespace corvane::dirsync::sys
