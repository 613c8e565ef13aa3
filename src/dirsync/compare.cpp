#include "dirsync/compare.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace corvane::dirsync {

namespace {

// Paths index into their manifest; the manifests outlive the index.
using Index = std::unordered_map<std::string_view, const Entry*>;

Index indexOf(const Manifest& m) {
  Index idx;
  idx.reserve(m.Entries.size());
  // A repeated path (only a broken peer sends one) keeps its first entry.
  for (const Entry& e : m.Entries) idx.try_emplace(e.Path, &e);
  return idx;
}

std::size_t depth(std::string_view p) {
  return static_cast<std::size_t>(std::count(p.begin(), p.end(), '/'));
}

}  // namespace

Plan Compare(const Manifest& source, const Manifest& destination, bool byDigest,
             bool planDeletes) {
  const Index dst = indexOf(destination);
  Plan plan;
  for (const Entry& e : source.Entries) {
    if (e.isDir()) {
      plan.Dirs.push_back(e);
      continue;
    }
    const auto it = dst.find(e.Path);
    if (it == dst.end()) {
      plan.Transfers.push_back(e);
      continue;
    }
    const Entry& d = *it->second;
    if (d.isDir()) {
      plan.Conflicts.push_back(e.Path);
      plan.Transfers.push_back(e);
      continue;
    }
    bool same;
    if (byDigest) {
      same = e.SHA256.has_value() && d.SHA256.has_value() && *e.SHA256 == *d.SHA256;
    } else {
      same = e.Size == d.Size && e.MtimeMS == d.MtimeMS;
    }
    if (same) {
      ++plan.Unchanged;
    } else {
      plan.Transfers.push_back(e);
    }
  }
  std::stable_sort(plan.Dirs.begin(), plan.Dirs.end(), [](const Entry& a, const Entry& b) {
    const std::size_t da = depth(a.Path);
    const std::size_t db = depth(b.Path);
    if (da != db) return da < db;
    return a.Path < b.Path;
  });
  if (planDeletes) {
    const Index src = indexOf(source);
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    for (const Entry& e : destination.Entries) {
      if (src.contains(e.Path)) continue;
      (e.isDir() ? dirs : files).push_back(e.Path);
    }
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
      const std::size_t da = depth(a);
      const std::size_t db = depth(b);
      if (da != db) return da > db;
      return a < b;
    });
    plan.Deletes = std::move(files);
    plan.Deletes.insert(plan.Deletes.end(), std::make_move_iterator(dirs.begin()),
                        std::make_move_iterator(dirs.end()));
  }
  return plan;
}

std::vector<std::string> planPaths(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(e.Path);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvane::dirsync
