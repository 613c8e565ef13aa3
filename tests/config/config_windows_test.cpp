// The configuration file on Windows: under %AppData%, saved and loaded back.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "support/files.h"
#include "support/windows.h"

namespace corvane::config {
namespace {

// A user name outside the system's code page must not change the path.
TEST(DefaultPath, UnderTheRoamingApplicationData) {
  struct Case {
    const wchar_t* appData;
    const char* want;  // UTF-8
  };
  static const Case kCases[] = {
      {L"C:\\Users\\ann\\AppData\\Roaming",
       "C:\\Users\\ann\\AppData\\Roaming\\corvane\\agent.json"},
      {L"C:\\Users\\J\u00fcrgen\\AppData\\Roaming",
       "C:\\Users\\J\xc3\xbcrgen\\AppData\\Roaming\\corvane\\agent.json"},
      {L"C:\\Users\\\u5c71\u7530\\AppData\\Roaming",
       "C:\\Users\\\xe5\xb1\xb1\xe7\x94\xb0\\AppData\\Roaming\\corvane\\agent.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    const testsupport::ScopedVariable appData(L"APPDATA", c.appData);
    auto path = DefaultPath();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, c.want);
  }
}

TEST(SaveAndLoad, CreatesTheDirectoriesAndReadsBackWhatItWrote) {
  // Directory names outside the system's code page included.
  for (const wchar_t* sub : {L"x\\y", L"J\u00fcrgen\\\u5c71\u7530"}) {
    SCOPED_TRACE(testsupport::pathText(sub));
    const testsupport::TempDir dir;
    const std::filesystem::path file = dir.path() / sub / L"agent.json";
    const std::string path = testsupport::pathText(file);
    const Loaded missing = Load(path);
    EXPECT_TRUE(missing.err.ok()) << missing.err.text();
    EXPECT_EQ(missing.config, Defaults());

    Config c = Defaults();
    c.MachineID = "0123456789abcdef";
    ASSERT_TRUE(c.Save(path));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / sub / L"agent.json.tmp"));
    EXPECT_EQ(testsupport::readFile(file), *Marshal(c));
    // Saving again replaces the file in one step.
    c.Name = "second";
    ASSERT_TRUE(c.Save(path));
    const Loaded back = Load(path);
    EXPECT_TRUE(back.err.ok()) << back.err.text();
    EXPECT_EQ(back.config, c);
  }
}

}  // namespace
}  // namespace corvane::config
