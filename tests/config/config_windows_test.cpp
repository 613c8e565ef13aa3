// The configuration file on Windows: under %AppData%, saved and loaded back.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "support/files.h"
#include "support/windows.h"

namespace corvane::config {
namespace {

TEST(DefaultPath, UnderTheRoamingApplicationData) {
  const testsupport::ScopedVariable appData(L"APPDATA", L"C:\\Users\\ann\\AppData\\Roaming");
  auto path = DefaultPath();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, "C:\\Users\\ann\\AppData\\Roaming\\corvane\\agent.json");
}

TEST(SaveAndLoad, CreatesTheDirectoriesAndReadsBackWhatItWrote) {
  const testsupport::TempDir dir;
  const std::string path = testsupport::pathText(dir.path() / L"x\\y\\agent.json");
  const Loaded missing = Load(path);
  EXPECT_TRUE(missing.err.ok()) << missing.err.text();
  EXPECT_EQ(missing.config, Defaults());

  Config c = Defaults();
  c.MachineID = "0123456789abcdef";
  ASSERT_TRUE(c.Save(path));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / L"x\\y\\agent.json.tmp"));
  EXPECT_EQ(testsupport::readFile(dir.path() / L"x\\y\\agent.json"), *Marshal(c));
  // Saving again replaces the file in one step.
  c.Name = "second";
  ASSERT_TRUE(c.Save(path));
  const Loaded back = Load(path);
  EXPECT_TRUE(back.err.ok()) << back.err.text();
  EXPECT_EQ(back.config, c);
}

}  // namespace
}  // namespace corvane::config
