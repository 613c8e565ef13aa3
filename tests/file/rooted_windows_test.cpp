// Rooted file access on Windows: drive letters and UNC roots, names without
// case, the read-only attribute for the mode, and no remote path that
// resolves outside its root.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "file/rooted.h"
#include "support/files.h"
#include "support/windows.h"

namespace corvane::file {
namespace {

using testsupport::TempDir;

TEST(Containment, DriveLettersAndUncRootsCompareWithoutCase) {
  struct Case {
    const char* base;
    const char* target;
    bool within;
  };
  const Case kCases[] = {
      {"C:\\data", "C:\\data", true},
      {"C:\\data", "c:\\DATA\\x", true},
      {"C:\\data", "C:/data/x/y", true},
      {"D:\\share", "d:\\SHARE\\x.txt", true},
      {"C:\\data", "C:\\database\\x", false},  // elements, not text prefixes
      {"C:\\data", "C:\\", false},
      {"C:\\data", "D:\\data\\x", false},  // another volume
      {"C:\\", "C:\\anything", true},
      {"\\\\srv\\share\\dir", "\\\\SRV\\Share\\dir\\a", true},
      {"\\\\srv\\share\\dir", "//srv/share/dir/a", true},
      {"\\\\srv\\share\\dir", "\\\\srv\\other\\dir\\a", false},
      {"\\\\srv\\share", "C:\\share", false},
      {"C:\\data", "\\\\?\\C:\\data\\x", false},  // a device path is no path
      {"C:\\data", "C:data\\x", false},          // relative to the drive
      {"C:\\data", "\\data\\x", false},          // no volume
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.base) + " / " + c.target);
    EXPECT_EQ(within(base::cleanPlatformPath(c.base), base::cleanPlatformPath(c.target)), c.within);
  }
}

TEST(RootedPath, FirstRootThatHoldsThePathAndItsSlashRelativePart) {
  const std::vector<std::string> roots = {"C:\\data", "D:\\share", "\\\\srv\\pub"};
  struct Case {
    const char* path;
    const char* root;  // nullptr: refused
    const char* rel;
  };
  const Case kCases[] = {
      {"C:\\data", "C:\\data", "."},
      {"C:\\data\\a\\b", "C:\\data", "a/b"},
      {"d:\\SHARE\\x.txt", "D:\\share", "x.txt"},
      // A share's root keeps its closing separator once cleaned, as "C:\\" does.
      {"\\\\SRV\\pub\\dir\\f", "\\\\srv\\pub\\", "dir/f"},
      {"C:\\data\\..\\secret.txt", nullptr, nullptr},
      {"C:\\database\\x", nullptr, nullptr},
      {"relative\\x", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = RootedPath(roots, c.path);
    if (c.root == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::is(r.error(), kUnsafePath));
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->root, c.root);
    EXPECT_EQ(r->rel, c.rel);
  }
  EXPECT_FALSE(RootedPath(roots, std::string("C:\\data\\a\0b", 11)));
}

TEST(CleanPlatformPath, VolumeKeptRestCleaned) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"C:\\a\\..\\b\\.\\c\\", "C:\\b\\c"}, {"C:/a//b", "C:\\a\\b"}, {"C:\\..\\x", "C:\\x"},
      {"C:\\", "C:\\"},   {"//srv/share/x/../y", "\\\\srv\\share\\y"},
      {"a\\..\\..\\b", "..\\b"},
  };
  for (const Case& c : kCases) EXPECT_EQ(base::cleanPlatformPath(c.in), c.want) << c.in;
}

class Rooted : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::pathText(dir_.path() / L"root");
    outside_ = testsupport::pathText(dir_.path() / L"outside");
    std::filesystem::create_directories(dir_.path() / L"root" / L"sub");
    std::filesystem::create_directories(dir_.path() / L"outside");
    testsupport::writeFile(dir_.path() / L"outside" / L"secret.txt", "secret");
    roots_ = {root_};
  }

  std::string under(std::string_view rel) const { return root_ + "\\" + std::string(rel); }

  // Pushes content to path through a target and commits it.
  base::Status push(const std::string& path, std::string_view content, bool overwrite,
                    std::uint32_t mode = 0644) {
    CORVANE_ASSIGN_OR_RETURN(auto t, createSecureTarget(roots_, path, overwrite));
    CORVANE_RETURN_IF_ERROR(t->write(base::asBytes(content)));
    CORVANE_RETURN_IF_ERROR(t->finish(mode, std::chrono::system_clock::time_point(
                                                 std::chrono::seconds(1700000000))));
    return t->commit();
  }

  TempDir dir_;
  std::string root_;
  std::string outside_;
  std::vector<std::string> roots_;
};

TEST_F(Rooted, PushPullRoundTripWithNamesInAnyCase) {
  ASSERT_TRUE(push(under("sub\\report.txt"), "hello", false));
  EXPECT_EQ(testsupport::readFile(dir_.path() / L"root" / L"sub" / L"report.txt"), "hello");
  // The roots and the names in another letter case name the same file.
  const std::vector<std::string> upper = {root_ + "\\..\\ROOT"};
  auto src = openSecureSource(upper, root_ + "\\SUB\\Report.TXT");
  ASSERT_TRUE(src) << src.error().text();
  EXPECT_EQ(src->name(), "Report.TXT");
  auto hash = hashOpenFile(src->file());
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_EQ(*hash, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  auto info = src->file().stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->perm(), 0666u);
  EXPECT_EQ(info->mtimeNanos, std::int64_t{1700000000} * 1000000000);
}

TEST_F(Rooted, ReadOnlyAttributeStandsForTheMode) {
  ASSERT_TRUE(push(under("ro.txt"), "x", false, 0444));
  const std::wstring path = (dir_.path() / L"root" / L"ro.txt").native();
  EXPECT_NE(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  auto src = openSecureSource(roots_, under("ro.txt"));
  ASSERT_TRUE(src) << src.error().text();
  auto info = src->file().stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->perm(), 0444u);
  // Making a file read-only changes its fingerprint.
  ASSERT_TRUE(push(under("rw.txt"), "x", false, 0644));
  auto rw = openSecureSource(roots_, under("rw.txt"));
  ASSERT_TRUE(rw);
  const std::string before = fileFingerprint(*rw->file().stat());
  const std::wstring rwPath = (dir_.path() / L"root" / L"rw.txt").native();
  ASSERT_TRUE(::SetFileAttributesW(rwPath.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(rw->unchanged(before));
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::SetFileAttributesW(rwPath.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Rooted, ExistingFilesAndOverwrite) {
  ASSERT_TRUE(push(under("f.txt"), "one", false));
  auto again = push(under("f.txt"), "two", false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), kExist)) << again.error().text();
  ASSERT_TRUE(push(under("f.txt"), "three", true));
  EXPECT_EQ(testsupport::readFile(dir_.path() / L"root" / L"f.txt"), "three");
  // A file that appears while the bytes arrive is not replaced.
  auto t = createSecureTarget(roots_, under("late.txt"), false);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE((*t)->write(base::asBytes("mine")));
  ASSERT_TRUE((*t)->finish(0644, std::chrono::system_clock::now()));
  testsupport::writeFile(dir_.path() / L"root" / L"late.txt", "theirs");
  auto committed = (*t)->commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(base::is(committed.error(), kExist)) << committed.error().text();
  EXPECT_EQ(testsupport::readFile(dir_.path() / L"root" / L"late.txt"), "theirs");
  t->reset();  // aborts: the temporary file goes
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() / L"root")) {
    EXPECT_EQ(e.path().filename().native().find(L".corvcp-"), std::wstring::npos)
        << testsupport::utf8(e.path().native());
  }
}

TEST_F(Rooted, RefusedForPlaceOrKind) {
  const std::string cases[] = {
      under("missing.txt"),        // a pull of a missing file
      under("sub"),                // of a directory
      root_,                       // of the root
      root_ + "\\..\\outside\\secret.txt",
      under("sub\\x.txt:stream"),  // a stream of a file
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    auto src = openSecureSource(roots_, path);
    ASSERT_FALSE(src);
    EXPECT_TRUE(base::is(src.error(), kUnsafePath)) << src.error().text();
  }
  for (const std::string& path : {root_, std::string("relative.txt"), root_ + "\\..\\x.txt"}) {
    SCOPED_TRACE(path);
    auto t = createSecureTarget(roots_, path, true);
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::is(t.error(), kUnsafePath)) << t.error().text();
  }
}

// Makes a junction at link that leads to target; the error code when the
// system cannot.
DWORD makeJunction(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return ::GetLastError();
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  const std::wstring substitute = L"\\??\\" + target.native();
  const std::wstring print = target.native();
  // The mount-point layout: tag, lengths, then both names, each ending in
  // a NUL.
  std::vector<std::uint8_t> buf(8 + 8 + (substitute.size() + print.size() + 2) * 2);
  auto put16 = [&](std::size_t at, std::size_t v) {
    buf[at] = static_cast<std::uint8_t>(v & 0xFF);
    buf[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, substitute.size() * 2);
  put16(12, (substitute.size() + 1) * 2);
  put16(14, print.size() * 2);
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * 2);
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * 2, print.c_str(), (print.size() + 1) * 2);
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                    static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr);
  const DWORD err = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  return err;
}

TEST_F(Rooted, JunctionInsideARootIsNeverFollowed) {
  const std::filesystem::path link = dir_.path() / L"root" / L"j";
  if (const DWORD err = makeJunction(link, dir_.path() / L"outside"); err != 0) {
    GTEST_SKIP() << "this system cannot make a junction (error " << err << ")";
  }
  // Only a system that follows the junction can show it is not followed.
  if (!std::filesystem::exists(link / L"secret.txt")) {
    GTEST_SKIP() << "the junction was made but does not lead anywhere here"
                 << (testsupport::underWine() ? " (Wine stores it without following it)" : "");
  }
  auto src = openSecureSource(roots_, under("j\\secret.txt"));
  ASSERT_FALSE(src) << "read through a junction";
  EXPECT_TRUE(base::is(src.error(), kUnsafePath)) << src.error().text();
  auto t = createSecureTarget(roots_, under("j\\planted.txt"), true);
  ASSERT_FALSE(t) << "wrote through a junction";
  EXPECT_TRUE(base::is(t.error(), kUnsafePath)) << t.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / L"outside" / L"planted.txt"));
  // The final element as a junction: neither a source nor a target.
  auto dirAsFile = createSecureTarget(roots_, under("j"), true);
  ASSERT_FALSE(dirAsFile);
  EXPECT_TRUE(base::is(dirAsFile.error(), kUnsafePath)) << dirAsFile.error().text();
  ::RemoveDirectoryW(link.c_str());
}

}  // namespace
}  // namespace corvane::file
