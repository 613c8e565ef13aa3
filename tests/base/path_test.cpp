#include "base/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace corvane::base {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  static constexpr Case kCases[] = {
      // Already clean.
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"/abc/def", "/abc/def"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      // Trailing and repeated separators.
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//", "/"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"a//b/./", "a/b"},
      // "." elements.
      {"./", "."},
      {"./abc", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def/.", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"/a/b/../c/", "/a/c"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"../../a/..", "../.."},
      {"a/../../b", "../b"},
      // Names that merely start with dots are ordinary elements.
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {".a/..b/b..", ".a/..b/b.."},
      {"/..a/../b", "/b"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
    // Cleaning is idempotent.
    EXPECT_EQ(cleanPath(c.want), c.want);
  }
}

// Paths travel as UTF-8 text; the file-system form must hold the same name
// on every platform, whatever the system's code page (on Windows the
// narrow std::filesystem forms would use it).
TEST(FsPathTest, Utf8TextRoundTripsThroughTheFileSystemForm) {
  struct Case {
    const char* text;
    const wchar_t* windows;  // the native form on Windows
  };
  static const Case kCases[] = {
      {"", L""},
      {"C:\\Users\\ann\\AppData", L"C:\\Users\\ann\\AppData"},
      {"C:\\Users\\J\xc3\xbcrgen\\AppData", L"C:\\Users\\J\u00fcrgen\\AppData"},
      {"/home/\xe5\x90\x8d\xe5\x89\x8d/x", L"/home/\u540d\u524d/x"},
      {"\xf0\x9f\x98\x80.txt", L"\U0001F600.txt"},  // outside the basic plane
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::filesystem::path p = fsPath(c.text);
#ifdef _WIN32
    EXPECT_EQ(p.native(), std::wstring(c.windows));
#else
    EXPECT_EQ(p.native(), std::string(c.text));
#endif
    EXPECT_EQ(utf8Text(p), c.text);
  }
  // Bytes that are not UTF-8: POSIX names are bytes and keep them; Windows
  // names are UTF-16 and have no form for them.
#ifdef _WIN32
  EXPECT_TRUE(fsPath("a\xff").empty());
#else
  EXPECT_EQ(fsPath("a\xff").native(), "a\xff");
  EXPECT_EQ(utf8Text(fsPath("a\xff")), "a\xff");
#endif
}

}  // namespace
}  // namespace corvane::base
