// Plans of a sync from two manifests.
#include "dirsync/compare.h"

#include <gtest/gtest.h>

namespace corvane::dirsync {
namespace {

Entry dir(std::string p) {
  Entry e;
  e.Path = std::move(p);
  e.Type = EntryType::kDir;
  return e;
}

Entry file(std::string p, std::int64_t size = 1, std::int64_t mtime = 1000,
           std::optional<std::uint8_t> digest = std::nullopt) {
  Entry e;
  e.Path = std::move(p);
  e.Size = size;
  e.MtimeMS = mtime;
  if (digest) {
    base::Sha256Digest d{};
    d.fill(*digest);
    e.SHA256 = d;
  }
  return e;
}

std::vector<std::string> paths(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const Entry& e : es) out.push_back(e.Path);
  return out;
}

using Paths = std::vector<std::string>;

TEST(Compare, PlansTransfersByTimeAndSize) {
  const Manifest src{{file("same"), file("newer", 1, 1001), file("bigger", 2), file("new"),
                      file("Case"), file("was-dir")},
                     {}};
  const Manifest dst{{file("same"), file("newer"), file("bigger"), file("case"), dir("was-dir"),
                      file("gone")},
                     {}};
  const Plan p = Compare(src, dst, false, false);
  EXPECT_EQ(paths(p.Transfers), (Paths{"newer", "bigger", "new", "Case", "was-dir"}));
  EXPECT_EQ(p.Unchanged, 1);
  EXPECT_EQ(p.Conflicts, Paths{"was-dir"});
  EXPECT_TRUE(p.Deletes.empty());  // not asked for
}

TEST(Compare, ByDigestNeedsTheSameDigestOnBothSides) {
  const Manifest src{{file("equal", 1, 1, 7), file("differs", 1, 1, 7), file("no-digest", 1, 1),
                      file("other-time", 1, 5, 9), file("dst-lacks", 1, 1, 3)},
                     {}};
  const Manifest dst{{file("equal", 1, 1, 7), file("differs", 1, 1, 8), file("no-digest", 1, 1, 1),
                      file("other-time", 1, 1, 9), file("dst-lacks", 1, 1)},
                     {}};
  const Plan p = Compare(src, dst, true, false);
  EXPECT_EQ(paths(p.Transfers), (Paths{"differs", "no-digest", "dst-lacks"}));
  EXPECT_EQ(p.Unchanged, 2);  // equal, other-time
}

TEST(Compare, OrdersDirectoriesAndDeletes) {
  const Manifest src{{dir("b"), dir("b/c/d"), dir("a"), dir("b/c"), dir("B"), file("keep")}, {}};
  const Manifest dst{{dir("d"), dir("d/e"), file("d/f.txt"), file("z"), file("a.txt"), dir("x"),
                      dir("w/v"), file("keep")},
                     {}};
  const Plan p = Compare(src, dst, false, true);
  EXPECT_EQ(paths(p.Dirs), (Paths{"B", "a", "b", "b/c", "b/c/d"}));
  EXPECT_EQ(p.Deletes, (Paths{"a.txt", "d/f.txt", "z", "d/e", "w/v", "d", "x"}));
}

TEST(Compare, DeletingATreeRemovesContentsBeforeTheirDirectory) {
  const Manifest dst{{dir("d"), dir("d/e"), file("d/f.txt")}, {}};
  const Plan p = Compare(Manifest{}, dst, false, true);
  EXPECT_EQ(p.Deletes, (Paths{"d/f.txt", "d/e", "d"}));
}

TEST(PlanPaths, SortsByBytes) {
  EXPECT_EQ(planPaths({file("b"), file("a/z"), file("B"), file("a")}),
            (Paths{"B", "a", "a/z", "b"}));
}

}  // namespace
}  // namespace corvane::dirsync
