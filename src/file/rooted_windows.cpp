// Rooted file access on Windows: every remote path is resolved below its
// root one element at a time with relative opens (NtCreateFile with a root
// directory handle, the Windows counterpart of openat), never following a
// symbolic link or junction; everything after that happens relative to the
// directory handle reached.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/win32.h"
#include "file/rooted.h"

namespace corvane::file {

namespace {

using base::UniqueNativeHandle;

// NTSTATUS values this file tells apart (ntstatus.h clashes with
// windows.h).
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kStatusStoppedOnSymlink = static_cast<NTSTATUS>(0x8000002D);

// Attempts at a free temporary name before giving up; with 32 random bits a
// clash is already rare.
constexpr int kTempAttempts = 10000;

// The mode word's type flags, as POSIX numbers them, so that fingerprints
// and listings read alike on both platforms.
constexpr std::uint32_t kTypeRegular = 0100000;
constexpr std::uint32_t kTypeDirectory = 0040000;
constexpr std::uint32_t kTypeLink = 0120000;

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochTicks = 116444736000000000;

HANDLE raw(const UniqueNativeHandle& h) { return reinterpret_cast<HANDLE>(h.get()); }
UniqueNativeHandle own(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  return UniqueNativeHandle(reinterpret_cast<base::NativeHandle>(h));
}


bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

// The Windows error of a failed call, as base::osError gives the errno ones.
base::Error winError(std::string_view op, std::string_view path, unsigned long code) {
  return base::windowsOsError(op, path, code);
}

// The error of a failed NT call, as the Windows error it stands for.
base::Error ntError(std::string_view op, std::string_view path, NTSTATUS status) {
  return winError(op, path, ::RtlNtStatusToDosError(status));
}

// Opens name relative to dir. Links are never followed: a symbolic link or
// junction is opened as itself (and refused by the callers).
NTSTATUS openRelative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share,
                      ULONG disposition, ULONG options, UniqueNativeHandle& out) {
  if (name.size() * sizeof(wchar_t) > 0xFFF0) return kStatusObjectNameNotFound;
  UNICODE_STRING us;
  us.Buffer = const_cast<wchar_t*>(name.c_str());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS st = ::NtCreateFile(
      &h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
      options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (st >= 0) out = own(h);
  return st;
}

struct Attributes {
  DWORD attributes = 0;
  DWORD reparseTag = 0;
};

std::optional<Attributes> attributesOf(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    return std::nullopt;
  }
  return Attributes{info.FileAttributes, info.ReparseTag};
}

// The volume and the file number there: what tells one file from another.
std::optional<std::pair<std::uint64_t, std::uint64_t>> identityOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{
      info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// A symbolic link or junction: an entry that names another one.
bool isNameSurrogate(const Attributes& a) {
  return (a.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(a.reparseTag);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || !isPathSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

// Splits a cleaned absolute path into its directory and final name.
std::pair<std::string, std::string> splitLast(const std::string& p) {
  std::size_t i = p.size();
  while (i > 0 && !isPathSeparator(p[i - 1])) --i;
  std::string dir = p.substr(0, i);
  // "C:\\x" keeps its root separator: the directory is "C:\\".
  if (dir.size() > 1 && isPathSeparator(dir.back()) && !isPathSeparator(dir[dir.size() - 2]) &&
      dir[dir.size() - 2] != ':') {
    dir.pop_back();
  }
  return {dir, p.substr(i)};
}

std::vector<std::string> relElements(std::string_view rel) {
  std::vector<std::string> out;
  if (rel == ".") return out;
  std::size_t i = 0;
  while (i <= rel.size()) {
    const std::size_t slash = rel.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    if (end > i) out.emplace_back(rel.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// A name a peer may use for one element: no stream or drive part (':'), and
// no separator, which a relative open would follow into a subdirectory
// (through a junction on the way).
base::Result<std::wstring> elementName(std::string_view e) {
  if (e.empty() || e == "." || e == ".." || e.find_first_of(":\\/") != std::string_view::npos) {
    return kUnsafePath;
  }
  auto wide = base::widen(e);
  if (!wide) return kUnsafePath;
  return std::move(*wide);
}

// Opens a directory by its path as given, links followed: a root as
// configured, or a directory of the agent's own user.
base::Result<UniqueNativeHandle> openDirFollowing(const std::string& path) {
  auto wide = base::widen(path);
  if (!wide) return kUnsafePath;
  UniqueNativeHandle dir = own(::CreateFileW(
      wide->c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return winError("open", path, ::GetLastError());
  return dir;
}

constexpr ACCESS_MASK kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens name inside dir for reading when it is a regular file, not a link.
base::Result<Source> openSourceAt(const UniqueNativeHandle& dir, const std::string& name,
                                  const std::string& path) {
  CORVANE_ASSIGN_OR_RETURN(File file, openFileAt(dir.get(), name, path));
  return Source(path, std::move(file));
}

// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION share this layout: a
// flag, the directory the new name is relative to, and the name.
std::vector<std::uint64_t> nameInformation(bool replace, HANDLE dir, const std::wstring& name,
                                           ULONG& size) {
  static_assert(sizeof(FILE_RENAME_INFORMATION) == sizeof(FILE_LINK_INFORMATION));
  const std::size_t bytes =
      offsetof(FILE_RENAME_INFORMATION, FileName) + (name.size() + 1) * sizeof(wchar_t);
  std::vector<std::uint64_t> buf((bytes + 7) / 8, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = dir;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), name.size() * sizeof(wchar_t));
  size = static_cast<ULONG>(bytes);
  return buf;
}

// Removes name inside dir (the temporary file): it is opened as itself and
// marked for deletion, read-only or not.
NTSTATUS removeRelative(HANDLE dir, const std::wstring& name) {
  UniqueNativeHandle h;
  NTSTATUS st = openRelative(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h);
  if (st < 0) return st;
  const auto a = attributesOf(raw(h));
  if (!a || (a->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return kStatusObjectNameNotFound;
  if ((a->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (a->attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) |
                           FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(raw(h), FileBasicInfo, &basic, sizeof basic);
  }
  // FILE_DISPOSITION_INFORMATION: one flag (its member's name differs
  // between SDKs and collides with the DeleteFile macro).
  struct {
    BOOLEAN deleteFile;
  } disp{TRUE};
  IO_STATUS_BLOCK io{};
  return ::NtSetInformationFile(raw(h), &io, &disp, sizeof disp, FileDispositionInformation);
}

std::int64_t unixNanos(const LARGE_INTEGER& t) { return (t.QuadPart - kEpochTicks) * 100; }

}  // namespace

base::Result<UniqueNativeHandle> openDirectory(std::string_view path) {
  return openDirFollowing(std::string(path));
}

base::Result<UniqueNativeHandle> openDirectoryAt(base::NativeHandle dir, std::string_view name,
                                                 std::string_view path) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wname, elementName(name));
  const HANDLE d = reinterpret_cast<HANDLE>(dir);
  UniqueNativeHandle next;
  const NTSTATUS st = openRelative(d, wname, kDirAccess, kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE,
                                   next);
  if (st == kStatusStoppedOnSymlink) return kUnsafePath;
  if (st < 0) {
    if (st == kStatusNotADirectory) {
      // A file link opened as a directory fails here; tell it apart from a
      // plain file in the way.
      UniqueNativeHandle probe;
      if (openRelative(d, wname, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, probe) >= 0) {
        const auto a = attributesOf(raw(probe));
        if (a && isNameSurrogate(*a)) return kUnsafePath;
      }
    }
    return ntError("open", path, st);
  }
  const auto a = attributesOf(raw(next));
  if (!a) return winError("stat", path, ::GetLastError());
  if (isNameSurrogate(*a)) return kUnsafePath;
  return next;
}

base::Result<UniqueNativeHandle> openBelow(const std::string& root,
                                           const std::vector<std::string>& elems) {
  CORVANE_ASSIGN_OR_RETURN(UniqueNativeHandle dir, openDirFollowing(root));
  std::string reached = root;
  for (const std::string& e : elems) {
    reached = joinPath(reached, e);
    CORVANE_ASSIGN_OR_RETURN(UniqueNativeHandle next, openDirectoryAt(dir.get(), e, reached));
    dir = std::move(next);
  }
  return dir;
}

base::Result<File> openFileAt(base::NativeHandle dir, std::string_view name,
                              std::string_view path) {
  auto wide = elementName(name);
  if (!wide) return kUnsafePath;
  const HANDLE d = reinterpret_cast<HANDLE>(dir);
  UniqueNativeHandle h;
  const NTSTATUS st = openRelative(d, *wide, GENERIC_READ | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   FILE_OPEN, FILE_NON_DIRECTORY_FILE, h);
  if (st == kStatusObjectNameNotFound || st == kStatusObjectPathNotFound ||
      st == kStatusFileIsADirectory || st == kStatusStoppedOnSymlink) {
    return kUnsafePath;
  }
  if (st < 0) return ntError("open", path, st);
  const auto a = attributesOf(raw(h));
  if (!a) return winError("stat", path, ::GetLastError());
  if ((a->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || isNameSurrogate(*a)) return kUnsafePath;
  if ((a->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Another kind of reparse point (a cloud placeholder, a deduplicated
    // file): the same file, opened again through its handle so that the
    // file system's filter supplies the content.
    UniqueNativeHandle again = own(::ReOpenFile(
        raw(h), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
    if (!again) return winError("open", path, ::GetLastError());
    h = std::move(again);
  }
  return File(std::move(h));
}

// Builds targets; a friend of Target.
struct TargetMaker {
  static base::Result<std::unique_ptr<Target>> create(UniqueNativeHandle dir,
                                                      const std::string& dirPath,
                                                      const std::string& name,
                                                      const std::string& path, bool overwrite) {
    CORVANE_ASSIGN_OR_RETURN(const std::wstring wname, elementName(name));
    UniqueNativeHandle existing;
    const NTSTATUS st =
        openRelative(raw(dir), wname, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, existing);
    if (st >= 0) {
      const auto a = attributesOf(raw(existing));
      if (a && isNameSurrogate(*a)) return kUnsafePath;
      if (!overwrite) return winError("open", path, ERROR_FILE_EXISTS);
    } else if (st == kStatusStoppedOnSymlink) {
      return kUnsafePath;
    } else if (st != kStatusObjectNameNotFound && !overwrite) {
      return ntError("open", path, st);
    }
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      std::uint32_t random = 0;
      CORVANE_RETURN_IF_ERROR(base::randomBytes(
          std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random)));
      std::string tmp = tempName(name, random);
      CORVANE_ASSIGN_OR_RETURN(const std::wstring wtmp, base::widen(tmp));
      UniqueNativeHandle file;
      // Writable by the owner (never read-only) until finish applies the
      // offered mode; shared for reading only while it is written.
      const NTSTATUS cs =
          openRelative(raw(dir), wtmp, GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, file);
      if (cs == kStatusObjectNameCollision) continue;
      if (cs < 0) return ntError("open", joinPath(dirPath, tmp), cs);
      const auto id = identityOf(raw(file));
      if (!id) {
        const DWORD err = ::GetLastError();
        file.reset();
        (void)removeRelative(raw(dir), wtmp);
        return winError("stat", joinPath(dirPath, tmp), err);
      }
      std::unique_ptr<Target> t(new Target());
      t->path_ = path;
      t->tmpPath_ = joinPath(dirPath, tmp);
      t->tmpDev_ = id->first;
      t->tmpIno_ = id->second;
      t->overwrite_ = overwrite;
      t->dir_ = std::move(dir);
      t->targetName_ = name;
      t->tmpName_ = std::move(tmp);
      t->file_ = File(std::move(file));
      return t;
    }
    return winError("open", joinPath(dirPath, tempName(name, 0)), ERROR_FILE_EXISTS);
  }
};

// ---- File ----------------------------------------------------------------

bool File::isOpen() const { return h_.valid(); }

base::Result<std::size_t> File::read(std::span<std::uint8_t> buf) {
  if (!h_) return base::Error(base::kClosed);
  DWORD n = 0;
  const DWORD len = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(raw(h_), buf.data(), len, &n, nullptr)) {
    return winError("read", "", ::GetLastError());
  }
  if (n == 0) return base::Error(base::kEOF);
  return static_cast<std::size_t>(n);
}

base::Status File::write(std::span<const std::uint8_t> data) {
  if (!h_) return base::Error(base::kClosed);
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD len = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(raw(h_), data.data(), len, &n, nullptr)) {
      return winError("write", "", ::GetLastError());
    }
    data = data.subspan(n);
  }
  return base::ok();
}

base::Status File::rewind() {
  if (!h_) return base::Error(base::kClosed);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(raw(h_), zero, nullptr, FILE_BEGIN)) {
    return winError("seek", "", ::GetLastError());
  }
  return base::ok();
}

base::Result<FileInfo> File::stat() const {
  if (!h_) return base::Error(base::kClosed);
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(raw(h_), FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(raw(h_), FileStandardInfo, &standard, sizeof standard)) {
    return winError("stat", "", ::GetLastError());
  }
  // The read-only attribute stands for the write bits: 0444 or 0666 for a
  // file, 0555 or 0777 for a directory.
  const bool readOnly = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  FileInfo info;
  info.size = standard.EndOfFile.QuadPart;
  info.mtimeNanos = unixNanos(basic.LastWriteTime);
  if (standard.Directory) {
    info.mode = kTypeDirectory | (readOnly ? 0555u : 0777u);
  } else if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.mode = kTypeLink | 0777u;
  } else {
    info.mode = kTypeRegular | (readOnly ? 0444u : 0666u);
    info.regular = true;
  }
  return info;
}

base::Status File::sync() {
  if (!h_) return base::Error(base::kClosed);
  if (!::FlushFileBuffers(raw(h_))) return winError("sync", "", ::GetLastError());
  return base::ok();
}

// Windows' lazy writer already writes a file's dirty pages within a second
// or so, and it has no call that starts writing a range without waiting.
void File::startWriteback(std::uint64_t, std::uint64_t) {}

base::Status File::setMode(std::uint32_t mode) {
  if (!h_) return base::Error(base::kClosed);
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(raw(h_), FileBasicInfo, &basic, sizeof basic)) {
    return winError("chmod", "", ::GetLastError());
  }
  DWORD attrs = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if ((mode & 0200u) == 0) attrs |= FILE_ATTRIBUTE_READONLY;
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  FILE_BASIC_INFO set{};  // zero times: unchanged
  set.FileAttributes = attrs;
  if (!::SetFileInformationByHandle(raw(h_), FileBasicInfo, &set, sizeof set)) {
    return winError("chmod", "", ::GetLastError());
  }
  return base::ok();
}

base::Status File::setTimes(std::chrono::system_clock::time_point t) {
  if (!h_) return base::Error(base::kClosed);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Ticks before 1601 cannot be stored; the earliest time stands for them.
  const std::int64_t ticks = std::max<std::int64_t>(ns / 100 + kEpochTicks, 1);
  FILE_BASIC_INFO set{};
  set.LastWriteTime.QuadPart = ticks;
  set.LastAccessTime.QuadPart = ticks;
  if (!::SetFileInformationByHandle(raw(h_), FileBasicInfo, &set, sizeof set)) {
    return winError("chtimes", "", ::GetLastError());
  }
  return base::ok();
}

void File::close() { h_.reset(); }

// ---- Sources -------------------------------------------------------------

base::Result<Source> openSecureSource(const std::vector<std::string>& roots,
                                      std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return kUnsafePath;
  CORVANE_ASSIGN_OR_RETURN(const std::string abs, absolutePath(path));
  auto rooted = RootedPath(roots, abs);
  if (!rooted) return rooted.error();
  std::vector<std::string> elems = relElements(rooted->rel);
  // The root itself is a directory, never a file to send.
  if (elems.empty()) return kUnsafePath;
  const std::string name = elems.back();
  elems.pop_back();
  // A directory that cannot be reached is as good as missing.
  auto dir = openBelow(rooted->root, elems);
  if (!dir) return kUnsafePath;
  return openSourceAt(*dir, name, rooted->path);
}

base::Result<Source> openLocalSource(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return kUnsafePath;
  CORVANE_ASSIGN_OR_RETURN(const std::string abs, absolutePath(path));
  const auto [dirPath, name] = splitLast(abs);
  auto dir = openDirFollowing(dirPath);
  if (!dir) return kUnsafePath;
  return openSourceAt(*dir, name, abs);
}

// ---- Targets -------------------------------------------------------------

base::Result<std::unique_ptr<Target>> createSecureTarget(const std::vector<std::string>& roots,
                                                         std::string_view path, bool overwrite) {
  if (path.empty() || path.find('\0') != std::string_view::npos || !base::isAbsolute(path)) {
    return kUnsafePath;
  }
  const std::string cleaned = base::cleanPlatformPath(path);
  for (const std::string& r : roots) {
    if (base::relativePath(base::cleanPlatformPath(r), cleaned) == ".") return kUnsafePath;
  }
  auto rooted = RootedPath(roots, cleaned);
  if (!rooted) return rooted.error();
  std::vector<std::string> elems = relElements(rooted->rel);
  const std::string name = elems.back();
  elems.pop_back();
  CORVANE_ASSIGN_OR_RETURN(UniqueNativeHandle dir, openBelow(rooted->root, elems));
  const std::string dirPath = splitLast(rooted->path).first;
  return TargetMaker::create(std::move(dir), dirPath, name, rooted->path, overwrite);
}

base::Result<std::unique_ptr<Target>> createLocalSecureTarget(std::string_view path,
                                                              bool overwrite) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return kUnsafePath;
  CORVANE_ASSIGN_OR_RETURN(const std::string abs, absolutePath(path));
  const auto [dirPath, name] = splitLast(abs);
  if (name.empty()) return kUnsafePath;
  CORVANE_ASSIGN_OR_RETURN(UniqueNativeHandle dir, openDirFollowing(dirPath));
  return TargetMaker::create(std::move(dir), dirPath, name, abs, overwrite);
}

Target::~Target() { abort(); }

base::Status Target::write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (state_ != State::kWriting) return base::Error(base::kClosed);
  CORVANE_RETURN_IF_ERROR(file_.write(data));
  written_ += data.size();
  // The commit flushes the whole file to the disk. Starting the writes as
  // the bytes come lets the disk work while the transfer goes on, instead
  // of leaving all of it for the end (a second or more per GiB).
  if (written_ - writeback_ >= kWritebackStep) {
    file_.startWriteback(writeback_, written_ - writeback_);
    writeback_ = written_;
  }
  return base::ok();
}

base::Status Target::finish(std::uint32_t mode, std::chrono::system_clock::time_point mtime) {
  std::lock_guard lock(mu_);
  if (state_ != State::kWriting) return base::Error(base::kClosed);
  CORVANE_RETURN_IF_ERROR(file_.sync());
  // Times first: a read-only file still takes them through this handle, but
  // the order keeps that question away.
  CORVANE_RETURN_IF_ERROR(file_.setTimes(mtime));
  CORVANE_RETURN_IF_ERROR(file_.setMode(mode));
  CORVANE_RETURN_IF_ERROR(file_.sync());
  file_.close();
  state_ = State::kFinished;
  return base::ok();
}

base::Status Target::commit() {
  std::lock_guard lock(mu_);
  if (state_ != State::kFinished) return base::Error(base::kClosed);
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wtmp, base::widen(tmpName_));
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wtarget, base::widen(targetName_));
  UniqueNativeHandle tmp;
  NTSTATUS st = openRelative(raw(dir_), wtmp, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE, tmp);
  if (st < 0) return ntError("open", tmpPath_, st);
  // Whoever may write the directory may put a link or another file in the
  // place of the temporary name; that is not what was received. The check
  // is on the handle that the move then goes through, so nothing can be
  // swapped in between.
  const auto a = attributesOf(raw(tmp));
  if (!a || (a->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      identityOf(raw(tmp)) != std::pair<std::uint64_t, std::uint64_t>{tmpDev_, tmpIno_}) {
    return kUnsafePath;
  }
  ULONG size = 0;
  IO_STATUS_BLOCK io{};
  if (overwrite_) {
    auto info = nameInformation(true, raw(dir_), wtarget, size);
    st = ::NtSetInformationFile(raw(tmp), &io, info.data(), size, FileRenameInformation);
    if (st < 0) return ntError("rename", tmpPath_ + " " + path_, st);
  } else {
    // A hard link never replaces: a file that appeared at the final path in
    // the meantime stays as it is.
    auto info = nameInformation(false, raw(dir_), wtarget, size);
    st = ::NtSetInformationFile(raw(tmp), &io, info.data(), size, FileLinkInformation);
    if (st == kStatusObjectNameCollision) {
      return winError("link", tmpPath_ + " " + path_, ERROR_ALREADY_EXISTS);
    }
    if (st < 0) return ntError("link", tmpPath_ + " " + path_, st);
    tmp.reset();
    // The final file is in place; a failed removal leaves the state as it
    // is, so abort() tries the temporary name once more. A read-only file
    // loses the attribute for the removal and gets it back through the
    // final name's handle.
    const bool readOnly = (a->attributes & FILE_ATTRIBUTE_READONLY) != 0;
    UniqueNativeHandle placed;
    if (readOnly) {
      (void)openRelative(raw(dir_), wtarget, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE, placed);
    }
    st = removeRelative(raw(dir_), wtmp);
    if (readOnly && placed) {
      if (const auto now = attributesOf(raw(placed)); now) {
        FILE_BASIC_INFO set{};
        set.FileAttributes = now->attributes | FILE_ATTRIBUTE_READONLY;
        ::SetFileInformationByHandle(raw(placed), FileBasicInfo, &set, sizeof set);
      }
    }
    if (st < 0) return ntError("remove", tmpPath_, st);
  }
  state_ = State::kCommitted;
  dir_.reset();
  return base::ok();
}

std::size_t Target::removeLeftovers() {
  std::lock_guard lock(mu_);
  if (state_ != State::kWriting || !dir_) return 0;
  std::vector<std::wstring> stale;
  std::vector<std::uint64_t> buf(64 * 1024 / 8);
  FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
  while (::GetFileInformationByHandleEx(raw(dir_), cls, buf.data(),
                                        static_cast<DWORD>(buf.size() * 8))) {
    cls = FileFullDirectoryInfo;
    const auto* base = reinterpret_cast<const std::uint8_t*>(buf.data());
    for (std::size_t off = 0;;) {
      const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(base + off);
      const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      const std::string utf8 = base::narrow(name);
      if (utf8 != tmpName_ && isTempNameOf(utf8, targetName_) &&
          (e->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        stale.push_back(name);
      }
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
  std::size_t removed = 0;
  for (const std::wstring& name : stale) {
    // Opened as itself: a link put there meanwhile is refused by the open's
    // kind check, never followed.
    if (removeRelative(raw(dir_), name) >= 0) ++removed;
  }
  return removed;
}

void Target::abort() {
  std::lock_guard lock(mu_);
  if (state_ == State::kCommitted || state_ == State::kAborted) return;
  file_.close();
  if (dir_) {
    if (auto wtmp = base::widen(tmpName_); wtmp) (void)removeRelative(raw(dir_), *wtmp);
  }
  dir_.reset();
  state_ = State::kAborted;
}

}  // namespace corvane::file
