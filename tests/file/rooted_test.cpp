// Rooted file access against real files in a temporary directory.
#include "file/rooted.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/sha256_pipe.h"
#include "support/files.h"

namespace corvane::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using corvane::testsupport::readFile;
using corvane::testsupport::writeFile;

std::span<const std::uint8_t> bytes(std::string_view s) { return base::asBytes(s); }

TEST(Containment, ComparesWholeElements) {
  struct Case {
    const char* base;
    const char* target;
    const char* rel;  // nullptr: not formed
    bool within;
  };
  const Case kCases[] = {
      {"/data", "/data", ".", true},
      {"/data", "/data/a/b", "a/b", true},
      {"/data", "/database/x", "../database/x", false},
      {"/data/a", "/data", "..", false},
      {"/data/a", "/data/b/c", "../b/c", false},
      {"/", "/x/y", "x/y", true},
      {"/Data", "/data/x", "../data/x", false},  // names compare exactly here
      {"data", "/data", nullptr, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.target);
    const auto rel = relativePath(c.base, c.target);
    if (c.rel == nullptr) {
      EXPECT_FALSE(rel);
    } else {
      ASSERT_TRUE(rel);
      EXPECT_EQ(*rel, c.rel);
    }
    EXPECT_EQ(within(c.base, c.target), c.within);
  }
}

TEST(Containment, RootedPathPicksTheFirstRootThatHoldsThePath) {
  const std::vector<std::string> roots = {"/data/", "/share", "/share/inner"};
  struct Case {
    std::string path;
    bool ok;
    const char* root;
    const char* rel;
  };
  const Case kCases[] = {
      {"/data", true, "/data", "."},
      {"/data/a/b", true, "/data", "a/b"},
      {"/share/inner/x", true, "/share", "inner/x"},
      {"/data/../secret.txt", false, "", ""},
      {"/database/x", false, "", ""},
      {"data/x", false, "", ""},
      {"", false, "", ""},
      {std::string("/data/a\0b", 9), false, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = RootedPath(roots, c.path);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::is(r.error(), kUnsafePath));
      EXPECT_EQ(r.error().text(), "unsafe file path");
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->root, c.root);
    EXPECT_EQ(r->rel, c.rel);
  }
}

TEST(Containment, RootsAreMadeAbsoluteAndFallBackToHome) {
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(makeRoots({"rel/dir/", "/abs/../x"}, "/home/u"),
            (std::vector<std::string>{cwd + "/rel/dir", "/x"}));
  EXPECT_EQ(makeRoots({}, "/home/u/"), (std::vector<std::string>{"/home/u"}));
}

TEST(Fingerprint, Format) {
  EXPECT_EQ(fileFingerprint({12, 1700000000123456789, 0100644, true}),
            "12:1700000000123456789:33188");
}

// A root with a sub-directory, a directory beside it that no transfer may
// reach, and links from inside the root to outside.
class RootedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-rooted-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    outside_ = dir_ / "outside";
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    writeFile(root_ / "sub" / "a.txt", "hello");
    writeFile(outside_ / "secret.txt", "secret");
    fs::create_symlink(outside_, root_ / "out");                          // dir link out
    fs::create_symlink(outside_ / "secret.txt", root_ / "secret-link");  // file link out
    fs::create_symlink(root_ / "sub" / "a.txt", root_ / "a-link");       // file link in
    roots_ = {root_.string()};
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> entries(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_, root_, outside_;
  std::vector<std::string> roots_;
};

TEST_F(RootedTest, SecureSourceOpensRegularFilesInsideTheRoots) {
  auto src = openSecureSource(roots_, (root_ / "sub/./a.txt").string());
  ASSERT_TRUE(src) << src.error().text();
  EXPECT_EQ(src->path(), (root_ / "sub" / "a.txt").string());
  EXPECT_EQ(src->name(), "a.txt");
  std::uint8_t buf[16];
  auto n = src->file().read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");

  // A relative path is taken against the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  auto rel = openSecureSource(roots_, "sub/a.txt");
  fs::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(rel->path(), (root_ / "sub" / "a.txt").string());
}

TEST_F(RootedTest, SecureSourceRefusals) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const std::string kCases[] = {
      (root_ / "missing").string(),
      (root_ / "sub").string(),             // a directory
      root_.string(),                       // the root itself
      (root_ / "a-link").string(),          // a link, even to a file inside
      (root_ / "secret-link").string(),     // a link out of the root
      (root_ / "out" / "secret.txt").string(),  // below a directory link out
      (root_ / ".." / "outside" / "secret.txt").string(),
      (outside_ / "secret.txt").string(),
      (root_ / "fifo").string(),
      std::string("/x\0y", 4),
  };
  for (const std::string& path : kCases) {
    SCOPED_TRACE(path);
    auto src = openSecureSource(roots_, path);
    ASSERT_FALSE(src);
    EXPECT_TRUE(base::is(src.error(), kUnsafePath)) << src.error().text();
  }
}

TEST_F(RootedTest, LocalSourceFollowsDirectoriesButNotTheFinalLink) {
  auto viaDirLink = openLocalSource((root_ / "out" / "secret.txt").string());
  ASSERT_TRUE(viaDirLink) << viaDirLink.error().text();
  auto finalLink = openLocalSource((root_ / "secret-link").string());
  ASSERT_FALSE(finalLink);
  EXPECT_TRUE(base::is(finalLink.error(), kUnsafePath));
}

TEST_F(RootedTest, HashReadsTheWholeFileAndRewinds) {
  // Across several of the hasher's blocks, the last one partly filled.
  constexpr std::size_t kSpan = 4 * base::Sha256Pipe::kBlock;
  std::string content(kSpan + kSpan / 2 + 7, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  writeFile(root_ / "big", content);
  auto src = openSecureSource(roots_, (root_ / "big").string());
  ASSERT_TRUE(src);
  std::uint8_t head[100];
  ASSERT_TRUE(src->file().read(head));  // the position is no longer 0
  auto digest = hashOpenFile(src->file());
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, base::hexEncode(base::sha256(content)));
  auto n = src->file().read(head);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), *n), content.substr(0, *n))
      << "the same handle streams from the first byte again";

  writeFile(root_ / "empty", "");
  auto empty = openSecureSource(roots_, (root_ / "empty").string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*hashOpenFile(empty->file()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(RootedTest, FingerprintNoticesChanges) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const Case kCases[] = {
      {"append", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "x"; }},
      {"mtime", [](const fs::path& p) {
         fs::last_write_time(p, fs::last_write_time(p) - 1h);
       }},
      {"read-only", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const fs::path p = root_ / c.what;
    writeFile(p, "content");
    auto src = openSecureSource(roots_, p.string());
    ASSERT_TRUE(src);
    const std::string fp = fileFingerprint(*src->file().stat());
    EXPECT_TRUE(src->unchanged(fp));
    c.change(p);
    EXPECT_FALSE(src->unchanged(fp));
    src->close();
    EXPECT_FALSE(src->unchanged(fp)) << "a closed file matches nothing";
  }
}

TEST_F(RootedTest, SecureTargetRefusals) {
  writeFile(root_ / "exists", "old");
  struct Case {
    std::string path;
    const base::Sentinel* want;
  };
  const Case kCases[] = {
      {"relative/x", &kUnsafePath},
      {std::string("/x\0y", 4), &kUnsafePath},
      {"", &kUnsafePath},
      {root_.string(), &kUnsafePath},
      {root_.string() + "/", &kUnsafePath},
      {(outside_ / "new").string(), &kUnsafePath},
      {(root_ / ".." / "outside" / "new").string(), &kUnsafePath},
      {(root_ / "sub" / ".." / ".." / "outside" / "new").string(), &kUnsafePath},
      {(root_ / "out" / "new").string(), &kUnsafePath},          // dir link out
      {(root_ / "out" / "deeper" / "new").string(), &kUnsafePath},
      {(root_ / "secret-link").string(), &kUnsafePath},          // final link
      {(root_ / "exists").string(), &kExist},
      {(root_ / "missing-dir" / "new").string(), &kNotExist},
      {(root_ / "exists" / "new").string(), nullptr},  // a file as a directory
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto t = createSecureTarget(roots_, c.path, false);
    ASSERT_FALSE(t);
    if (c.want != nullptr) {
      EXPECT_TRUE(base::is(t.error(), *c.want)) << t.error().text();
    }
  }
  EXPECT_EQ(entries(outside_), std::vector<std::string>{"secret.txt"}) << "nothing written outside";
  EXPECT_EQ(entries(root_), (std::vector<std::string>{"a-link", "exists", "out", "secret-link",
                                                      "sub"}))
      << "no temporary file left behind";
  EXPECT_EQ(readFile(root_ / "exists"), "old");
}

TEST_F(RootedTest, TemporaryFileBesideTheFinalPath) {
  auto t = createSecureTarget(roots_, (root_ / "sub" / "report.pdf").string(), false);
  ASSERT_TRUE(t) << t.error().text();
  const fs::path tmp = (*t)->tmpPath();
  EXPECT_EQ(tmp.parent_path(), root_ / "sub");
  const std::string name = tmp.filename().string();
  const std::string prefix = ".report.pdf.corvcp-";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  const std::string digits = name.substr(prefix.size());
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  struct stat st {};
  ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(root_ / "sub" / "report.pdf"));

  // Each target of one final path has its own temporary file.
  auto second = createSecureTarget(roots_, (root_ / "sub" / "report.pdf").string(), false);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->tmpPath(), (*t)->tmpPath());
  EXPECT_EQ(tempName("x.txt", 42), ".x.txt.corvcp-42");
}

TEST_F(RootedTest, CommitAppliesModeAndTimeAndMovesTheFileIntoPlace) {
  auto t = createSecureTarget(roots_, (root_ / "sub" / "new.bin").string(), false);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->write(bytes("new ")));
  ASSERT_TRUE((*t)->write(bytes("content")));
  const auto mtime = std::chrono::system_clock::time_point(1700000000123ms);
  ASSERT_TRUE((*t)->finish(0100640, mtime));
  EXPECT_FALSE((*t)->write(bytes("late"))) << "finished: no more bytes";
  ASSERT_TRUE(commitSecureTarget(**t));
  const fs::path final = root_ / "sub" / "new.bin";
  EXPECT_EQ(readFile(final), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(final.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  EXPECT_FALSE(fs::exists((*t)->tmpPath()));
  t->reset();
  EXPECT_EQ(readFile(final), "new content") << "destroying a committed target keeps the file";
}

TEST_F(RootedTest, CommitWithAndWithoutOverwrite) {
  const fs::path final = root_ / "sub" / "a.txt";
  // Without overwrite, an existing file is refused before anything is written.
  auto refused = createSecureTarget(roots_, final.string(), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), kExist));

  // With overwrite it is replaced in one step.
  auto t = createSecureTarget(roots_, final.string(), true);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE((*t)->write(bytes("replaced")));
  ASSERT_TRUE((*t)->finish(0644, std::chrono::system_clock::now()));
  ASSERT_TRUE((*t)->commit());
  EXPECT_EQ(readFile(final), "replaced");

  // A file that appears while the bytes arrive is not replaced.
  const fs::path racy = root_ / "sub" / "racy.txt";
  auto u = createSecureTarget(roots_, racy.string(), false);
  ASSERT_TRUE(u);
  ASSERT_TRUE((*u)->write(bytes("mine")));
  ASSERT_TRUE((*u)->finish(0644, std::chrono::system_clock::now()));
  writeFile(racy, "theirs");
  const base::Status st = (*u)->commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), kExist)) << st.error().text();
  EXPECT_EQ(readFile(racy), "theirs");
  const std::string tmp = (*u)->tmpPath();
  EXPECT_TRUE(fs::exists(tmp));
  (*u)->abort();
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(readFile(racy), "theirs");
}

TEST_F(RootedTest, CommitRefusesWhatWasSwappedInForTheTemporaryFile) {
  writeFile(root_ / "sub" / "other.txt", "other");
  struct Case {
    const char* name;
    std::function<void(const fs::path& tmp)> swap;
  };
  const Case kCases[] = {
      {"link out of the root", [&](const fs::path& tmp) {
         fs::remove(tmp);
         fs::create_symlink(outside_ / "secret.txt", tmp);
       }},
      {"link inside the root", [&](const fs::path& tmp) {
         fs::remove(tmp);
         fs::create_symlink(root_ / "sub" / "other.txt", tmp);
       }},
      {"another regular file", [&](const fs::path& tmp) {
         writeFile(root_ / "sub" / "forged", "forged");
         fs::rename(root_ / "sub" / "forged", tmp);
       }},
      {"nothing", [](const fs::path& tmp) { fs::remove(tmp); }},
  };
  for (const Case& c : kCases) {
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (overwrite ? ", overwrite" : ""));
      const fs::path final = root_ / "sub" / "received.txt";
      auto t = createSecureTarget(roots_, final.string(), overwrite);
      ASSERT_TRUE(t) << t.error().text();
      ASSERT_TRUE((*t)->write(bytes("received")));
      ASSERT_TRUE((*t)->finish(0644, std::chrono::system_clock::now()));
      c.swap((*t)->tmpPath());
      const base::Status st = (*t)->commit();
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::is(st.error(), kUnsafePath)) << st.error().text();
      EXPECT_FALSE(fs::exists(fs::symlink_status(final))) << "nothing put in place";
      (*t)->abort();
      EXPECT_EQ(entries(root_ / "sub"), (std::vector<std::string>{"a.txt", "other.txt"}));
      EXPECT_EQ(readFile(outside_ / "secret.txt"), "secret");
      EXPECT_EQ(readFile(root_ / "sub" / "other.txt"), "other");
    }
  }
}

TEST(TempName, LongNamesAreShortenedAndStayDistinct) {
  const std::string mark = ".corvcp-";
  struct Case {
    std::string name;
    bool kept;  // the whole name is in the temporary name
  };
  const std::string latin(236, 'a');
  // Two-byte letters only: the plain cut falls inside one of them.
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "\u00E9";
  const Case kCases[] = {
      {"x.txt", true},
      {latin, true},              // 1 + 236 + 8 + 10 = 255
      {latin + "b", false},
      {std::string(240, 'r'), false},
      {std::string(255, 'z'), false},
      {accented, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name.size());
    for (const std::uint32_t n : {0u, 42u, 4294967295u}) {
      const std::string t = tempName(c.name, n);
      EXPECT_LE(t.size(), kNameMax);
      EXPECT_TRUE(t.ends_with(mark + std::to_string(n))) << t;
      EXPECT_TRUE(isTempNameOf(t, c.name)) << t;
      if (c.kept) {
        EXPECT_EQ(t, "." + c.name + mark + std::to_string(n));
      } else {
        // The start of the name, cut where a whole UTF-8 character ends.
        EXPECT_EQ(t.substr(0, 101), "." + c.name.substr(0, 100));
        const std::string part = t.substr(1, t.size() - 1 - mark.size() - std::to_string(n).size());
        const std::size_t tilde = part.rfind('~');
        ASSERT_NE(tilde, std::string::npos) << part;
        const std::string hash = part.substr(tilde + 1);
        EXPECT_EQ(hash.size(), 16u);
        EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
        const std::string head = part.substr(0, tilde);
        EXPECT_TRUE(c.name.starts_with(head));
        EXPECT_TRUE(head.empty() || (static_cast<unsigned char>(c.name[head.size()]) & 0xC0u) != 0x80u)
            << "cut inside a character";
      }
    }
  }
  // Two long names that differ only at their end get different names.
  const std::string a = std::string(250, 'n') + "-a.bin";
  const std::string b = std::string(250, 'n') + "-b.bin";
  EXPECT_NE(tempName(a, 7), tempName(b, 7));
  EXPECT_FALSE(isTempNameOf(tempName(a, 7), b));
}

TEST(TempName, OnlyExactlyThePatternOfTheFinalName) {
  struct Case {
    std::string entry;
    bool want;
  };
  const Case kCases[] = {
      {".r.txt.corvcp-0", true},
      {".r.txt.corvcp-123", true},
      {".r.txt.corvcp-4294967295", true},
      {".r.txt.corvcp-4294967296", false},  // more than 32 bits
      {".r.txt.corvcp-00", false},          // a number tempName never writes
      {".r.txt.corvcp-012", false},
      {".r.txt.corvcp-", false},
      {".r.txt.corvcp-12x", false},
      {".r.txt.corvcp--1", false},
      {".r.txt.corvcp-12345678901", false},
      {"r.txt.corvcp-1", false},
      {".R.txt.corvcp-1", false},
      {".x.r.txt.corvcp-1", false},  // the temporary file of x.r.txt
      {".txt.corvcp-1", false},
      {".r.txt", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(isTempNameOf(c.entry, "r.txt"), c.want);
  }
}

TEST_F(RootedTest, LongestNamesCanBeReceived) {
  for (const std::size_t len : {236u, 237u, 240u, 255u}) {
    SCOPED_TRACE(len);
    const fs::path final = root_ / "sub" / std::string(len, 'L');
    auto t = createSecureTarget(roots_, final.string(), false);
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE((*t)->write(bytes("long")));
    ASSERT_TRUE((*t)->finish(0644, std::chrono::system_clock::now()));
    ASSERT_TRUE((*t)->commit());
    EXPECT_EQ(readFile(final), "long");
  }
}

TEST_F(RootedTest, LeftoversOfTheSameFinalPathAreRemoved) {
  const fs::path sub = root_ / "sub";
  const std::string name = "report.pdf";
  // Left by earlier runs of the same final path.
  writeFile(sub / tempName(name, 1), "crashed");
  writeFile(sub / tempName(name, 4294967295u), "crashed");
  // Not theirs to remove.
  const std::vector<std::string> kept = {
      tempName("other.pdf", 5),
      tempName("x." + name, 6),
      tempName(name, 7) + "x",
      "." + name + ".corvcp-007",
      "." + name + ".corvcp-4294967296",
      name + ".corvcp-8",
      tempName(name, 9),   // a link: never followed nor removed
      tempName(name, 10),  // a directory
  };
  for (std::size_t i = 0; i < 6; ++i) writeFile(sub / kept[i], "keep");
  fs::create_symlink(outside_ / "secret.txt", sub / kept[6]);
  fs::create_directory(sub / kept[7]);

  auto t = createSecureTarget(roots_, (sub / name).string(), false);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->write(bytes("mine")));
  EXPECT_EQ((*t)->removeLeftovers(), 2u);
  std::vector<std::string> want = kept;
  want.push_back("a.txt");
  want.push_back(fs::path((*t)->tmpPath()).filename().string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(sub), want);
  EXPECT_EQ(readFile(outside_ / "secret.txt"), "secret");
  EXPECT_EQ((*t)->removeLeftovers(), 0u) << "its own file is not a leftover";

  ASSERT_TRUE((*t)->finish(0644, std::chrono::system_clock::now()));
  ASSERT_TRUE((*t)->commit());
  EXPECT_EQ(readFile(sub / name), "mine");
}

TEST_F(RootedTest, LinkSwappedInForTheDirectoryAfterTheCheck) {
  auto t = createSecureTarget(roots_, (root_ / "sub" / "f.txt").string(), false);
  ASSERT_TRUE(t);
  // The directory is moved away and a link out of the root takes its name.
  fs::rename(root_ / "sub", root_ / "moved");
  fs::create_symlink(outside_, root_ / "sub");
  ASSERT_TRUE((*t)->write(bytes("data")));
  ASSERT_TRUE((*t)->finish(0644, std::chrono::system_clock::now()));
  ASSERT_TRUE((*t)->commit());
  EXPECT_EQ(entries(outside_), std::vector<std::string>{"secret.txt"}) << "nothing written outside";
  EXPECT_EQ(readFile(root_ / "moved" / "f.txt"), "data");

  // New requests see the link and are refused.
  auto again = createSecureTarget(roots_, (root_ / "sub" / "g.txt").string(), false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), kUnsafePath));
}

TEST_F(RootedTest, OverwriteReplacesAFinalLinkNotItsTarget) {
  // A link that appears at the final path after the check is replaced
  // itself; the rename never writes through it.
  const fs::path final = root_ / "sub" / "late-link";
  auto t = createSecureTarget(roots_, final.string(), true);
  ASSERT_TRUE(t);
  fs::create_symlink(outside_ / "secret.txt", final);
  ASSERT_TRUE((*t)->write(bytes("data")));
  ASSERT_TRUE((*t)->finish(0644, std::chrono::system_clock::now()));
  ASSERT_TRUE((*t)->commit());
  EXPECT_FALSE(fs::is_symlink(final));
  EXPECT_EQ(readFile(final), "data");
  EXPECT_EQ(readFile(outside_ / "secret.txt"), "secret");
}

TEST_F(RootedTest, AbortRemovesTheTemporaryFile) {
  struct Case {
    const char* what;
    bool finish;
  };
  for (const Case c : {Case{"while writing", false}, Case{"after finishing", true}}) {
    SCOPED_TRACE(c.what);
    auto t = createSecureTarget(roots_, (root_ / "sub" / "x").string(), false);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->write(bytes("partial")));
    if (c.finish) {
      ASSERT_TRUE((*t)->finish(0644, std::chrono::system_clock::now()));
    }
    const std::string tmp = (*t)->tmpPath();
    (*t)->abort();
    (*t)->abort();  // idempotent
    EXPECT_FALSE(fs::exists(tmp));
    const base::Status w = (*t)->write(bytes("more"));
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::is(w.error(), base::kClosed));
    EXPECT_FALSE((*t)->commit());
    EXPECT_FALSE(fs::exists(root_ / "sub" / "x"));
  }
  // Destroying an uncommitted target aborts it.
  auto t = createSecureTarget(roots_, (root_ / "sub" / "y").string(), false);
  ASSERT_TRUE(t);
  const std::string tmp = (*t)->tmpPath();
  t->reset();
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(RootedTest, AbortIsSafeAgainstAConcurrentWriter) {
  auto t = createSecureTarget(roots_, (root_ / "sub" / "busy").string(), false);
  ASSERT_TRUE(t);
  Target& target = **t;
  std::atomic<bool> started{false};
  base::Status last;
  std::thread writer([&] {
    const std::string block(65536, 'x');
    for (;;) {
      last = target.write(bytes(block));
      started = true;
      if (!last) return;
    }
  });
  while (!started) std::this_thread::yield();
  target.abort();
  writer.join();
  EXPECT_TRUE(base::is(last.error(), base::kClosed)) << last.error().text();
  EXPECT_EQ(entries(root_ / "sub"), std::vector<std::string>{"a.txt"});
}

TEST_F(RootedTest, LocalTargetFollowsDirectoryLinks) {
  auto t = createLocalSecureTarget((root_ / "out" / "local.txt").string(), false);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(fs::path((*t)->tmpPath()).parent_path(), root_ / "out");
  ASSERT_TRUE((*t)->write(bytes("local")));
  ASSERT_TRUE((*t)->finish(0600, std::chrono::system_clock::now()));
  ASSERT_TRUE((*t)->commit());
  EXPECT_EQ(readFile(outside_ / "local.txt"), "local");

  auto link = createLocalSecureTarget((root_ / "secret-link").string(), true);
  ASSERT_FALSE(link);
  EXPECT_TRUE(base::is(link.error(), kUnsafePath));
}

}  // namespace
}  // namespace corvane::file
