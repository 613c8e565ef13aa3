// Rooted file access: the file-system primitives of file transfers.
//
// A remote peer names paths on this machine; those paths must stay inside the
// configured transfer roots. The "secure" entries take the roots and refuse
// everything else with the one error kUnsafePath. They resolve a path below
// its root one element at a time without following any symbolic link, and
// then create, read, hash and commit relative to the directory handle they
// reached, so neither a link inside a root nor a link swapped in between a
// check and its use can take a transfer outside the roots.
//
// The "local" entries take a path of this machine as it is: their paths come
// from the agent's own user (local tools, the sync requester), and links in
// them are followed except for the final element.
//
// Incoming bytes go to a temporary file ".<name>.corvcp-<digits>" created
// beside the final path; the commit checks that the name still holds the file
// written and moves it into place in one step, so the final path never holds
// a partial file, nor one that was swapped in.
//
// These entries keep no shared state; any thread may call them at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/handle.h"
#include "base/io.h"
#include "base/path.h"
#include "base/result.h"

namespace corvane::file {

// Every refusal of a path for its place or kind: outside every root,
// malformed, a symbolic link, not a regular file. Callers test it with
// base::is(err, kUnsafePath).
inline constexpr base::Sentinel kUnsafePath{"unsafe file path"};

// The file-system errors callers tell apart live in base, shared with every
// package that touches files.
using base::kExist;
using base::kNotExist;
using base::kPermission;
using base::osError;

// A file being received has its bytes' writes to the disk started every
// this many bytes (Target::write).
inline constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
// The longest file name, in bytes, that the file systems we write to take.
inline constexpr std::size_t kNameMax = 255;

// ---- Paths ---------------------------------------------------------------

// Path comparison and containment live in base, shared with directory
// browsing.
using base::absolutePath;
using base::relativePath;
using base::sameName;
using base::within;

// The transfer roots from the configured ones: each made absolute and
// cleaned, those that cannot be dropped; home alone when none remains. Roots
// are not checked for existence.
[[nodiscard]] std::vector<std::string> makeRoots(const std::vector<std::string>& configured,
                                                 std::string_view home);

struct Rooted {
  std::string root;  // the cleaned root that holds the path
  std::string path;  // the cleaned path
  std::string rel;   // path relative to root, '/'-separated; "." for the root
};

// Splits an absolute path into the first root (in list order) that holds it
// and the rest. kUnsafePath for an empty, relative or NUL-holding path and for
// a path outside every root. Lexical only: nothing is opened.
[[nodiscard]] base::Result<Rooted> RootedPath(const std::vector<std::string>& roots,
                                              std::string_view path);

// ---- Open files ----------------------------------------------------------

// What describing an open file gives.
struct FileInfo {
  std::int64_t size = 0;        // bytes
  std::int64_t mtimeNanos = 0;  // modification time, ns since the Unix epoch
  std::uint32_t mode = 0;       // the platform's mode word: type flags and permissions
  bool regular = false;         // a regular file

  [[nodiscard]] std::uint32_t perm() const { return mode & 07777u; }
};

// "size:mtimeNanos:mode" of a description; equal fingerprints taken in one
// process mean the file was not changed in between.
[[nodiscard]] std::string fileFingerprint(const FileInfo& info);

// One open file, owned. Reads and writes follow the file position. Not
// synchronised: one thread at a time.
class File final : public base::Reader, public base::Writer {
 public:
  File() = default;
  // Owns h: a descriptor on POSIX, a HANDLE on Windows.
  explicit File(base::UniqueNativeHandle h) : h_(std::move(h)) {}
  [[nodiscard]] base::NativeHandle native() const { return h_.get(); }
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;
  ~File() override = default;

  [[nodiscard]] bool isOpen() const;
  // Up to buf.size() bytes; base::kEOF at the end of the file.
  [[nodiscard]] base::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  // All of data, or an error.
  [[nodiscard]] base::Status write(std::span<const std::uint8_t> data) override;
  // Moves the position back to the first byte.
  [[nodiscard]] base::Status rewind();
  // Describes the open file through its handle (never through a path).
  [[nodiscard]] base::Result<FileInfo> stat() const;
  // Flushes the content to the disk.
  [[nodiscard]] base::Status sync();
  // Asks the system to start writing [offset, offset+len) to the disk now,
  // without waiting for it, so that a later sync() has less left to do. A
  // hint: where the system offers nothing of the kind it does nothing.
  void startWriteback(std::uint64_t offset, std::uint64_t len);
  // Sets the permission bits (masked to 07777). On Windows the owner's
  // write bit decides the read-only attribute; the other bits have no
  // place there.
  [[nodiscard]] base::Status setMode(std::uint32_t mode);
  // Sets access and modification time.
  [[nodiscard]] base::Status setTimes(std::chrono::system_clock::time_point t);
  // Closes the handle; idempotent.
  void close();

 private:
  base::UniqueNativeHandle h_;
};

// The SHA-256 of a whole open file as 64 lowercase hexadecimal characters,
// read from the first byte (reading overlaps hashing). The position is at the
// first byte again afterwards, so the same handle can then be streamed.
[[nodiscard]] base::Result<std::string> hashOpenFile(File& file);

// ---- Directories below a root --------------------------------------------
//
// The one way this agent reaches a directory below a root: each element is
// opened relative to the directory handle before it, and a symbolic link (a
// junction on Windows) is never followed. File transfers and directory
// synchronisation both go through these.

// Opens a directory by its path as given, links followed: a configured root,
// or a directory of the agent's own user. Errors are the platform's.
[[nodiscard]] base::Result<base::UniqueNativeHandle> openDirectory(std::string_view path);

// Opens the directory `name` (one element) inside dir without following a
// link. kUnsafePath when name is a link or not a single plain element ("",
// ".", "..", a separator, on Windows a stream part); base::kNotDirectory when
// it is something other than a directory; other errors are the platform's.
// `path` names the entry in error texts only.
[[nodiscard]] base::Result<base::UniqueNativeHandle> openDirectoryAt(base::NativeHandle dir,
                                                                     std::string_view name,
                                                                     std::string_view path);

// The directory root/elems[0]/elems[1]/..., reached with openDirectoryAt one
// element at a time (the root itself is opened as given).
[[nodiscard]] base::Result<base::UniqueNativeHandle> openBelow(
    const std::string& root, const std::vector<std::string>& elems);

// Opens the regular file `name` inside dir for reading, never following a
// link and never waiting on a FIFO or device put there. kUnsafePath when
// name is missing, a link, a directory or not a regular file; other errors
// of the open are the platform's.
[[nodiscard]] base::Result<File> openFileAt(base::NativeHandle dir, std::string_view name,
                                            std::string_view path);

// ---- Sources -------------------------------------------------------------

// A regular file opened for sending.
class Source {
 public:
  Source(std::string path, File file);
  Source(Source&&) noexcept = default;
  Source& operator=(Source&&) noexcept = default;

  [[nodiscard]] const std::string& path() const { return path_; }  // absolute
  [[nodiscard]] const std::string& name() const { return name_; }  // base name
  [[nodiscard]] File& file() { return file_; }

  // True when the open file still has this fingerprint; false on any error.
  [[nodiscard]] bool unchanged(std::string_view fingerprint) const;
  void close() { file_.close(); }

 private:
  std::string path_;
  std::string name_;
  File file_;
};

// Opens a file inside the roots for reading. The path is made absolute
// against the working directory (a relative path is accepted) and cleaned.
// kUnsafePath when it is outside every root, missing, not a regular file, a
// symbolic link, or below a link; other platform errors of the open pass
// through.
[[nodiscard]] base::Result<Source> openSecureSource(const std::vector<std::string>& roots,
                                                   std::string_view path);
// Opens a file of the agent's own user for reading. kUnsafePath when it is
// missing, not a regular file or a symbolic link (links before the final
// element are followed); other errors of the open pass through.
[[nodiscard]] base::Result<Source> openLocalSource(std::string_view path);

// ---- Targets -------------------------------------------------------------

// A temporary file that becomes a received file, kept beside its final path.
//
// The writer calls write() for the bytes, finish() once they are complete,
// then commit(). abort() may come from another thread at any time (a cancel,
// the connection ending): it closes and removes the temporary file, and the
// writer's next call fails with base::kClosed. A target destroyed without a
// commit is aborted, so no temporary file outlives it. Calls are serialised
// by the target's own lock, which is held for one write at most.
class Target {
 public:
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }        // final, absolute
  [[nodiscard]] const std::string& tmpPath() const { return tmpPath_; }  // the temporary
  [[nodiscard]] bool overwrite() const { return overwrite_; }

  // Appends to the temporary file.
  [[nodiscard]] base::Status write(std::span<const std::uint8_t> data);
  // Flushes, applies the permission bits (masked to 07777) and sets access
  // and modification time, flushes again and closes the temporary file.
  [[nodiscard]] base::Status finish(std::uint32_t mode, std::chrono::system_clock::time_point mtime);
  // Moves the finished temporary file to the final path: a replacing rename
  // with overwrite; without it a hard link (kExist when the final path
  // appeared meanwhile, which is then left untouched) and the removal of the
  // temporary name, whose error is returned with the final file in place.
  // kUnsafePath, before anything is moved, when the temporary name no longer
  // holds the file this target created (another file or a link was put in
  // its place), and after the move when the final name does not hold it.
  [[nodiscard]] base::Status commit();
  // Closes and removes the temporary file unless committed. Idempotent.
  void abort();
  // Removes what earlier runs left behind for the same final path: the
  // regular files beside it whose names are exactly its temporary names
  // (tempName of the final name and any number), other than this target's
  // own; links are never followed. Call it only while this target holds the
  // final path for itself, since another live transfer to the same path
  // would lose its file. The count removed; errors are skipped.
  std::size_t removeLeftovers();

 private:
  friend struct TargetMaker;
  Target() = default;
  enum class State { kWriting, kFinished, kCommitted, kAborted };

  std::string path_;
  std::string tmpPath_;
  bool overwrite_ = false;

  std::mutex mu_;  // guards everything below
  State state_ = State::kWriting;
  base::UniqueNativeHandle dir_;  // the directory that holds both names
  std::string targetName_;        // final name inside dir_
  std::string tmpName_;           // temporary name inside dir_
  std::uint64_t tmpDev_ = 0;      // the temporary file as created: its volume
  std::uint64_t tmpIno_ = 0;      // and its number there
  File file_;
  std::uint64_t written_ = 0;    // bytes appended so far
  std::uint64_t writeback_ = 0;  // bytes whose write to the disk was started
};

// Creates the temporary file for a final path inside the roots. kUnsafePath
// for an empty, relative or NUL-holding path, a path outside every root, a
// root itself, a directory below a root reached through a symbolic link, and
// a final path that is a link. kExist when the final path exists and
// overwrite is false. A missing directory fails with the platform's error.
[[nodiscard]] base::Result<std::unique_ptr<Target>> createSecureTarget(
    const std::vector<std::string>& roots, std::string_view path, bool overwrite);
// The same for a final path of the agent's own user, taken as it is: links
// before the final element are followed.
[[nodiscard]] base::Result<std::unique_ptr<Target>> createLocalSecureTarget(std::string_view path,
                                                                         bool overwrite);
// target.commit(), under the name the callers know.
[[nodiscard]] inline base::Status commitSecureTarget(Target& target) { return target.commit(); }

// The temporary name for a final base name and a random number:
// "." + name + ".corvcp-" + the number in decimal. When that would pass
// kNameMax the name is cut (at a UTF-8 boundary) and marked with "~" and 16
// hexadecimal digits of its SHA-256, so that every name the file system
// accepts can be received and no two final names share temporary names.
[[nodiscard]] std::string tempName(std::string_view name, std::uint32_t random);
// True when entry is tempName(name, n) for some 32-bit n.
[[nodiscard]] bool isTempNameOf(std::string_view entry, std::string_view name);

}  // namespace corvane::file
