// Walking trees and changing entries below a sync root, against real files.
#include "dirsync/walk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "dirsync/match.h"
#include "file/rooted.h"
#include "support/files.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace corvane::dirsync {
namespace {

namespace fs = std::filesystem;
using testsupport::writeFile;

std::vector<std::string> paths(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const Entry& e : es) out.push_back(e.Path);
  return out;
}

[[maybe_unused]] std::vector<std::string> skipped(const Manifest& m) {
  std::vector<std::string> out;
  for (const Skip& s : m.Skipped) out.push_back(s.Path + ":" + s.Reason);
  return out;
}

[[maybe_unused]] bool runningAsRoot() {
#if defined(_WIN32)
  return false;
#else
  return ::geteuid() == 0;
#endif
}

class WalkTest : public ::testing::Test {
 protected:
  // Rooted below dir_/root.
  Tree rooted(const fs::path& p) const { return Tree{{root_.string()}, p.string(), true}; }
  Tree unrooted(const fs::path& p) const { return Tree{{}, p.string(), false}; }

  base::Result<Manifest> walk(const Tree& t, bool digests = false,
                              std::size_t limit = kMaxEntries) const {
    return Walk(t, Matcher(), digests, limit);
  }

  testsupport::TempDir dir_;
  fs::path root_ = dir_.sub("root");
};

TEST_F(WalkTest, EmptyRootGivesAnEmptyManifest) {
  for (const bool inner : {false, true}) {
    const fs::path p = inner ? dir_.sub("root/empty") : root_;
    auto m = walk(inner ? rooted(p) : unrooted(p));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_TRUE(m->Entries.empty());
    EXPECT_TRUE(m->Skipped.empty());
  }
}

TEST_F(WalkTest, DepthFirstInByteOrderWithSizesTimesModesAndDigests) {
  const fs::path s = root_ / "s";
  writeFile(s / "a" / "x.txt", "hello");
  writeFile(s / "B", "upper case first");
  writeFile(s / "c.txt", "");
  fs::create_directories(s / "a" / "y");
  fs::permissions(s / "c.txt", fs::perms(0640));
  fs::last_write_time(s / "B", fs::file_time_type::clock::now());
  for (const bool digests : {false, true}) {
    SCOPED_TRACE(digests);
    auto m = walk(rooted(s), digests);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(paths(m->Entries),
              (std::vector<std::string>{"B", "a", "a/x.txt", "a/y", "c.txt"}));
    const Entry& b = m->Entries[0];
    EXPECT_EQ(b.Type, EntryType::kFile);
    EXPECT_EQ(b.Size, 16);
    const auto mtime = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(s / "B")).time_since_epoch());
    EXPECT_EQ(b.MtimeMS, mtime.count());
    const Entry& a = m->Entries[1];
    EXPECT_EQ(a.Type, EntryType::kDir);
    EXPECT_EQ(a.Size, 0);
    EXPECT_EQ(a.MtimeMS, 0);
    EXPECT_FALSE(a.SHA256);
#if !defined(_WIN32)
    EXPECT_EQ(m->Entries[4].Mode, 0640u);
#endif
    if (digests) {
      EXPECT_EQ(m->Entries[2].sha256Text(), base::hexEncode(base::sha256("hello")));
      EXPECT_EQ(m->Entries[4].sha256Text(), base::hexEncode(base::sha256("")));
    } else {
      EXPECT_EQ(m->Entries[2].sha256Text(), "");
    }
  }
}

TEST_F(WalkTest, ExcludedEntriesAreLeftOutAndExcludedDirectoriesNotEntered) {
  writeFile(root_ / "keep.txt", "k");
  writeFile(root_ / "x.log", "l");
  writeFile(root_ / "build" / "out.o", "o");
  writeFile(root_ / "src" / "build", "a file named build");
  auto matcher = NewMatcher({"*.log", "build/"});
  ASSERT_TRUE(matcher);
  auto m = Walk(rooted(root_), *matcher, false, kMaxEntries);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(paths(m->Entries), (std::vector<std::string>{"keep.txt", "src", "src/build"}));
}

// 200 directories of 999 files: 200000 entries. Under Wine, where creating
// files is slow, the same count is checked at a limit of 1000.
TEST_F(WalkTest, TheEntryLimitCountsEveryEntryButSkips) {
#if defined(_WIN32)
  constexpr int kDirs = 10;
  constexpr std::size_t kLimit = 1000;
#else
  constexpr int kDirs = 200;
  constexpr std::size_t kLimit = kMaxEntries;
#endif
  const int perDir = static_cast<int>(kLimit / kDirs) - 1;
  for (int d = 0; d < kDirs; ++d) {
    const fs::path sub = root_ / ("d" + std::to_string(d));
    fs::create_directory(sub);
    for (int f = 0; f < perDir; ++f) {
      std::ofstream(sub / std::to_string(f));
    }
  }
#if !defined(_WIN32)
  fs::create_symlink("d0", root_ / "link");  // a skip does not count
#endif
  auto m = walk(rooted(root_), false, kLimit);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Entries.size(), kLimit);
  std::ofstream(root_ / "one-more");
  auto over = walk(rooted(root_), false, kLimit);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::is(over.error(), kTooManyEntries));
  EXPECT_EQ(walkCode(over.error()), "too_many_entries");
}

#if !defined(_WIN32)

TEST_F(WalkTest, LinksInsideTheTreeAreSkippedWhateverTheyPointTo) {
  const fs::path outside = dir_.sub("outside");
  writeFile(outside / "secret.txt", "s");
  writeFile(root_ / "f.txt", "f");
  fs::create_symlink(outside, root_ / "to-dir");
  fs::create_symlink(outside / "secret.txt", root_ / "to-file");
  fs::create_symlink(root_ / "nothing", root_ / "dangling");
  auto m = walk(rooted(root_), true);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(paths(m->Entries), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(skipped(*m), (std::vector<std::string>{"dangling:symlink", "to-dir:symlink",
                                                   "to-file:symlink"}));
}

TEST_F(WalkTest, RootedSyncRootsMustBeReachedWithoutLinks) {
  const fs::path outside = dir_.sub("outside");
  writeFile(outside / "secret.txt", "s");
  fs::create_symlink(outside, root_ / "link");
  writeFile(root_ / "plain", "not a directory");
  struct Case {
    fs::path path;
    const char* code;
  };
  const Case kCases[] = {
      {root_ / "link", "path_outside_root"},
      {root_ / "link" / "deeper", "path_outside_root"},
      {outside, "path_outside_root"},
      {root_ / ".." / "outside", "path_outside_root"},
      {root_ / "missing", "not_a_directory"},
      {root_ / "plain", "not_a_directory"},
      {root_ / "plain" / "x", "not_a_directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path.string());
    auto m = walk(rooted(c.path));
    ASSERT_FALSE(m);
    EXPECT_EQ(walkCode(m.error()), c.code) << m.error().text();
  }
  // Unrooted, the agent's own user names the path: links on the way count.
  auto m = walk(unrooted(root_ / "link"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(paths(m->Entries), std::vector<std::string>{"secret.txt"});
}

TEST_F(WalkTest, ARootItselfIsOpenedDirectlyButOnlyUnderItsOwnName) {
  writeFile(root_ / "f", "x");
  // The configured root may itself be reached through a link.
  const fs::path alias = dir_.path() / "alias";
  fs::create_symlink(root_, alias);
  auto m = Walk(Tree{{alias.string()}, alias.string() + "/", true}, Matcher(), false, 10);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(paths(m->Entries), std::vector<std::string>{"f"});
  // Names compare exactly here: another letter case is another directory.
  fs::create_directory(dir_.path() / "ROOT");
  auto other = walk(rooted(dir_.path() / "ROOT"));
  ASSERT_FALSE(other);
  EXPECT_EQ(walkCode(other.error()), "path_outside_root");
}

TEST_F(WalkTest, SpecialFilesAreSkippedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sp = (root_ / "sock").string();
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::copy(sp.begin(), sp.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  writeFile(root_ / "z.txt", "z");
  auto m = walk(rooted(root_), true);
  ::close(sock);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(paths(m->Entries), std::vector<std::string>{"z.txt"});
  EXPECT_EQ(skipped(*m), (std::vector<std::string>{"fifo:special", "sock:special"}));
}

TEST_F(WalkTest, UnreadableEntriesAreSkippedAndKeepTheirDirectoryEntry) {
  if (runningAsRoot()) GTEST_SKIP() << "permissions do not bind the superuser";
  writeFile(root_ / "closed" / "inner.txt", "i");
  writeFile(root_ / "secret.txt", "s");
  fs::permissions(root_ / "closed", fs::perms::none);
  fs::permissions(root_ / "secret.txt", fs::perms::none);
  auto m = walk(rooted(root_), true);
  fs::permissions(root_ / "closed", fs::perms::owner_all);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(paths(m->Entries), std::vector<std::string>{"closed"});
  EXPECT_EQ(skipped(*m),
            (std::vector<std::string>{"closed:unreadable", "secret.txt:unreadable"}));
}

// Another task keeps swapping a directory of the tree for a link to a
// directory outside it. Whenever the walk comes by, it finds either the
// directory or the link; it never lists what lies outside.
TEST_F(WalkTest, ALinkSwappedInForADirectoryNeverLeadsOutside) {
  const fs::path outside = dir_.sub("outside");
  writeFile(outside / "secret.txt", "s");
  writeFile(root_ / "d" / "inside.txt", "i");
  fs::create_symlink(outside, root_ / "link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path d = root_ / "d";
    const fs::path held = dir_.path() / "held";
    while (!stop) {
      // rename(2) swaps atomically: "d" is always a directory or a link.
      std::error_code ec;
      fs::rename(d, held, ec);
      fs::rename(root_ / "link", d, ec);
      fs::rename(d, root_ / "link", ec);
      fs::rename(held, d, ec);
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto m = walk(rooted(root_), true);
    ASSERT_TRUE(m) << m.error().text();
    for (const Entry& e : m->Entries) ASSERT_EQ(e.Path.find("secret"), std::string::npos);
  }
  stop = true;
  swapper.join();
}

#endif  // !_WIN32

TEST_F(WalkTest, MkdirUnderCreatesOneLevelAndAcceptsAnExistingDirectory) {
  writeFile(root_ / "file", "f");
  const Tree t = rooted(root_);
  ASSERT_TRUE(MkdirUnder(t, "a", 0750));
  EXPECT_TRUE(fs::is_directory(root_ / "a"));
  ASSERT_TRUE(MkdirUnder(t, "a/b", 0755));
  EXPECT_TRUE(MkdirUnder(t, "a", 0755));  // exists already
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));

  struct Case {
    const char* rel;
    const char* code;
  };
  const Case kCases[] = {
      {"file", "not_a_directory"},     // a file in the way
      {"missing/x", "not_a_directory"},  // parents are not created
      {"../escape", "path_outside_root"},
      {"a/./b", "path_outside_root"},
      {"", "path_outside_root"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    const base::Status st = MkdirUnder(t, c.rel, 0755);
    ASSERT_FALSE(st);
    EXPECT_EQ(walkCode(st.error()), c.code) << st.error().text();
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
}

#if !defined(_WIN32)
TEST_F(WalkTest, ChangesNeverGoThroughALink) {
  const fs::path outside = dir_.sub("outside");
  writeFile(outside / "victim.txt", "v");
  fs::create_directory(outside / "dir");
  fs::create_symlink(outside, root_ / "link");
  fs::create_symlink(outside / "victim.txt", root_ / "file-link");
  const Tree t = rooted(root_);
  for (const char* rel : {"link", "link/new", "link/dir"}) {
    SCOPED_TRACE(rel);
    const base::Status st = MkdirUnder(t, rel, 0755);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), file::kUnsafePath)) << st.error().text();
  }
  for (const char* rel : {"link", "file-link", "link/victim.txt", "link/dir"}) {
    SCOPED_TRACE(rel);
    const base::Status st = RemoveUnder(t, rel);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), file::kUnsafePath)) << st.error().text();
  }
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
  EXPECT_TRUE(fs::exists(outside / "dir"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));

  auto st = StatUnder(t, "link");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->exists && st->isLink && !st->isDir);
  auto below = StatUnder(t, "link/victim.txt");
  EXPECT_FALSE(below);
}
#endif

TEST_F(WalkTest, RemoveUnderTakesFilesAndEmptyDirectoriesOnly) {
  writeFile(root_ / "d" / "f.txt", "f");
  fs::create_directory(root_ / "empty");
  const Tree t = rooted(root_);
  const base::Status full = RemoveUnder(t, "d");
  ASSERT_FALSE(full);
  EXPECT_TRUE(isNotEmpty(full.error())) << full.error().text();
  EXPECT_TRUE(RemoveUnder(t, "d/f.txt"));
  EXPECT_TRUE(RemoveUnder(t, "d"));
  EXPECT_TRUE(RemoveUnder(t, "empty"));
  EXPECT_FALSE(fs::exists(root_ / "d"));
  const base::Status missing = RemoveUnder(t, "d");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), base::kNotExist));
}

TEST_F(WalkTest, StatUnderTellsMissingFilesAndDirectoriesApart) {
  writeFile(root_ / "d" / "f", "f");
  const Tree t = rooted(root_);
  struct Case {
    const char* rel;
    StatResult want;
  };
  const Case kCases[] = {
      {"d", {true, true, false}},
      {"d/f", {true, false, false}},
      {"missing", {false, false, false}},
      {"missing/deeper", {false, false, false}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    auto st = StatUnder(t, c.rel);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->exists, c.want.exists);
    EXPECT_EQ(st->isDir, c.want.isDir);
    EXPECT_EQ(st->isLink, c.want.isLink);
  }
  auto noRoot = StatUnder(rooted(root_ / "gone"), "x");
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(walkCode(noRoot.error()), "not_a_directory");
}

TEST_F(WalkTest, EnsureRootCreatesTheLastElementOnly) {
  // Rooted: inside a root, an existing directory is fine too.
  const Tree t = rooted(root_ / "new");
  ASSERT_TRUE(EnsureRoot(t));
  EXPECT_TRUE(fs::is_directory(root_ / "new"));
  EXPECT_TRUE(EnsureRoot(t));
#if !defined(_WIN32)
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(root_ / "new").permissions() & fs::perms::all,
            fs::perms(0755 & ~mask & 0777));
#endif
  const base::Status deep = EnsureRoot(rooted(root_ / "a" / "b"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(walkCode(deep.error()), "not_a_directory");
  // A configured root that is missing, with no root holding its parent.
  const base::Status missingRoot =
      EnsureRoot(Tree{{(dir_.path() / "nowhere").string()}, (dir_.path() / "nowhere").string(),
                      true});
  ASSERT_FALSE(missingRoot);
  EXPECT_EQ(walkCode(missingRoot.error()), "path_outside_root");

  // Unrooted: the creation's own error, an existing directory included.
  const Tree u = unrooted(dir_.path() / "local");
  ASSERT_TRUE(EnsureRoot(u));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "local"));
  EXPECT_FALSE(EnsureRoot(unrooted(dir_.path() / "x" / "y")));
}

TEST(WalkCode, MapsEachKindOfError) {
  struct Case {
    base::Error err;
    const char* code;
  };
  const Case kCases[] = {
      {file::kUnsafePath, "path_outside_root"},
      {kTooManyEntries, "too_many_entries"},
      {base::Error::wrap("walk: ", base::Error(base::kNotExist)), "not_a_directory"},
      {base::kNotDirectory, "not_a_directory"},
      {base::kPermission, "permission_denied"},
      {base::Error("disk on fire"), "io_error"},
  };
  for (const Case& c : kCases) EXPECT_EQ(walkCode(c.err), c.code) << c.err.text();
  EXPECT_TRUE(isNotEmpty(base::kExist));
  EXPECT_FALSE(isNotEmpty(base::kNotExist));
}

}  // namespace
}  // namespace corvane::dirsync
