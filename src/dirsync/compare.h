// The plan of a sync: what to create, transfer and delete so that the
// destination tree matches the source tree. Sans-I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dirsync/walk.h"

namespace corvane::dirsync {

struct Plan {
  // Source directories, shallowest first, then by path in byte order.
  std::vector<Entry> Dirs;
  // Source files to copy, in source order.
  std::vector<Entry> Transfers;
  // Destination paths absent from the source (only when deletes are
  // planned): files by path, then directories deepest first and by path.
  std::vector<std::string> Deletes;
  // Source files found equal at the destination.
  std::int64_t Unchanged = 0;
  // Source files whose path is a directory at the destination, in source
  // order; they are in Transfers too.
  std::vector<std::string> Conflicts;
};

// Compares by path (exact bytes). A file is equal at the destination when,
// byDigest, both carry the same digest, otherwise when size and
// modification time (ms) are equal; the mode is never compared.
[[nodiscard]] Plan Compare(const Manifest& source, const Manifest& destination, bool byDigest,
                           bool planDeletes);

// The paths of the entries in ascending byte order.
[[nodiscard]] std::vector<std::string> planPaths(const std::vector<Entry>& entries);

}  // namespace corvane::dirsync
