// Walking a directory tree into a manifest, and the few changes a sync makes
// inside a tree: making sure its root exists, creating a directory, removing
// an entry, testing an entry.
//
// Every operation works in one of two modes. Rooted: the sync root must lie
// inside one of the configured roots and is reached from that root one
// element at a time without following a link, because its path comes from
// another endpoint. Unrooted: the sync root is a path the agent's own user
// named and is opened as given. Below the opened sync root both modes are
// the same: every name is looked up relative to an open directory handle and
// a symbolic link is never followed, only reported, refused or skipped, so a
// link swapped in during a walk or a delete cannot lead an operation out of
// the tree. A FIFO or device is never opened.
//
// The operations read and change the file system only; they keep no state
// and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/handle.h"
#include "base/result.h"

namespace corvane::dirsync {

class Matcher;

// A walk that would list more entries than its limit fails with this.
inline constexpr base::Sentinel kTooManyEntries{"too many entries"};

// The entry limit of every walk and manifest of a sync.
inline constexpr std::size_t kMaxEntries = 200000;

enum class EntryType : std::uint8_t { kDir, kFile };

// "dir" or "file".
[[nodiscard]] std::string_view typeName(EntryType t);

// One directory or regular file of a manifest. Held 200000 at a time, so the
// digest is kept as its 32 bytes rather than as text.
struct Entry {
  std::string Path;           // relative to the sync root, '/'-separated
  std::int64_t Size = 0;      // files: bytes; directories: 0
  std::int64_t MtimeMS = 0;   // files: ms since the Unix epoch; directories: 0
  std::uint32_t Mode = 0;     // permission bits (octal 777 at most from a walk)
  EntryType Type = EntryType::kFile;
  std::optional<base::Sha256Digest> SHA256;  // files, when digests were asked for

  [[nodiscard]] bool isDir() const { return Type == EntryType::kDir; }
  // The digest as 64 lower-case hexadecimal digits; empty without one.
  [[nodiscard]] std::string sha256Text() const;
};

// An entry the walk left out: "symlink", "special" or "unreadable".
struct Skip {
  std::string Path;
  std::string Reason;
};

struct Manifest {
  std::vector<Entry> Entries;  // walk order
  std::vector<Skip> Skipped;   // walk order
};

// Where an operation works: the configured roots (empty when unrooted), the
// sync root's path, and the mode.
struct Tree {
  std::vector<std::string> roots;
  std::string root;
  bool rooted = false;
};

// The sync root as an open directory handle. Unrooted: the path opened as
// given. Rooted: a path equal to one of the roots (cleaned, compared without
// letter case) is opened directly; otherwise the root that holds it is found
// (file::kUnsafePath when none does) and each element below it is opened
// without following a link (kUnsafePath for a link on the way,
// base::kNotDirectory for anything but a directory, lookup errors as they
// are).
[[nodiscard]] base::Result<base::UniqueNativeHandle> openRootUnder(const Tree& tree);

// Walks the tree under the sync root depth first, a directory before its
// contents, names in ascending byte order. Links are skipped as "symlink",
// devices, FIFOs and sockets as "special"; an entry that cannot be looked at
// (or, with digests, read) as "unreadable", and a directory that cannot be
// opened keeps its entry and is skipped as "unreadable" too. A directory
// that opens but cannot be listed fails the whole walk. Excluded entries are
// left out silently (an excluded directory is not entered). More than limit
// entries fail with kTooManyEntries. Never a partial manifest. The walk
// stops with ctx's error once ctx ends, so a cancelled or timed-out sync
// does not go on reading a large tree.
[[nodiscard]] base::Result<Manifest> Walk(const Tree& tree, const Matcher& matcher, bool digests,
                                          std::size_t limit,
                                          const base::Context& ctx = base::Context::background());

// Makes sure the sync root exists as a directory, creating its last element
// (0755) when it is missing. Unrooted, the creation's error comes back as it
// is (an existing directory included); rooted, an existing one is accepted.
[[nodiscard]] base::Status EnsureRoot(const Tree& tree);

// Creates the directory rel (one or more '/'-separated elements; the parents
// must exist) with mode & 07777. An existing directory is success; an
// existing link is kUnsafePath, anything else base::kNotDirectory.
[[nodiscard]] base::Status MkdirUnder(const Tree& tree, std::string_view rel, std::uint32_t mode);

// Removes the file or empty directory rel. A link is kUnsafePath; a missing
// path is base::kNotExist; a directory that is not empty fails so that
// isNotEmpty() accepts the error.
[[nodiscard]] base::Status RemoveUnder(const Tree& tree, std::string_view rel);

struct StatResult {
  bool exists = false;
  bool isDir = false;
  bool isLink = false;
};
// Looks at rel without following a link. A missing path is {false, false,
// false} without an error.
[[nodiscard]] base::Result<StatResult> StatUnder(const Tree& tree, std::string_view rel);

// The code word of a walk or tree error: "path_outside_root",
// "too_many_entries", "not_a_directory", "permission_denied" or "io_error".
[[nodiscard]] std::string_view walkCode(const base::Error& err);

// True for "already exists" and "directory not empty".
[[nodiscard]] bool isNotEmpty(const base::Error& err);

}  // namespace corvane::dirsync
