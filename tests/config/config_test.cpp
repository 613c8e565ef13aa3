#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/timestamp.h"
#include "support/files.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using corvane::testsupport::readFile;
using corvane::testsupport::writeFile;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(ConfigMarshal, DefaultsWithIdentityGiveTheDocumentedFile) {
  Config c = Defaults();
  c.MachineID = "0123456789abcdef";
  const auto text = Marshal(c);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            "{\n"
            "  \"server\": \"127.0.0.1:9090\",\n"
            "  \"code_issued_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"code_lifetime_days\": 30,\n"
            "  \"machine_id\": \"0123456789abcdef\",\n"
            "  \"max_file\": 1073741824,\n"
            "  \"allow_exec\": false,\n"
            "  \"allow_delete\": false,\n"
            "  \"insecure\": false,\n"
            "  \"log_level\": \"info\"\n"
            "}\n");
}

TEST(ConfigMarshal, EveryMemberInDeclarationOrder) {
  Config c = Defaults();
  c.Owner = "ops";
  c.Name = "box <1>";
  c.PairingCode = "123456";
  c.CodeIssuedAt = *base::parseRFC3339("2026-12-14T06:34:27.5+01:00");
  c.MachineID = "m";
  c.FileRoots = {"/srv", "/home"};
  c.AllowExec = true;
  c.CAFile = "/ca.pem";
  c.CertFingerprint = "ab";
  c.IPCPath = "/run/x";
  c.ResourceStore = "/store";
  const auto text = Marshal(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"server\": \"127.0.0.1:9090\",\n"
            "  \"owner\": \"ops\",\n"
            "  \"name\": \"box \\u003c1\\u003e\",\n"
            "  \"pairing_code\": \"123456\",\n"
            "  \"code_issued_at\": \"2026-12-14T06:34:27.5+01:00\",\n"
            "  \"code_lifetime_days\": 30,\n"
            "  \"machine_id\": \"m\",\n"
            "  \"file_roots\": [\n"
            "    \"/srv\",\n"
            "    \"/home\"\n"
            "  ],\n"
            "  \"max_file\": 1073741824,\n"
            "  \"allow_exec\": true,\n"
            "  \"allow_delete\": false,\n"
            "  \"insecure\": false,\n"
            "  \"ca_file\": \"/ca.pem\",\n"
            "  \"cert_fingerprint\": \"ab\",\n"
            "  \"ipc_path\": \"/run/x\",\n"
            "  \"log_level\": \"info\",\n"
            "  \"resource_store\": \"/store\"\n"
            "}\n");
  // And it reads back as the same record.
  const auto back = Unmarshal(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
}

TEST(ConfigUnmarshal, Cases) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: success
    std::function<void(const Config&)> check;
  };
  const Case kCases[] = {
      {"only server keeps other defaults", R"({"server":"relay:1"})", nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.Server, "relay:1");
         EXPECT_EQ(c.CodeLifetimeDays, 30);
         EXPECT_EQ(c.MaxFile, kDefaultMaxFile);
         EXPECT_EQ(c.LogLevel, "info");
       }},
      {"names match in any letter case", R"({"SERVER":"a:1","Max_File":5,"Allow_Exec":true})",
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.Server, "a:1");
         EXPECT_EQ(c.MaxFile, 5);
         EXPECT_TRUE(c.AllowExec);
       }},
      {"the later of two spellings wins", R"({"server":"a:1","Server":"b:2"})", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Server, "b:2"); }},
      {"the later of two spellings wins, exact one later", R"({"Server":"b:2","server":"a:1"})",
       nullptr, [](const Config& c) { EXPECT_EQ(c.Server, "a:1"); }},
      {"unknown members are ignored", R"({"colour":"blue","server":"x:1"})", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Server, "x:1"); }},
      {"null keeps the default", R"({"max_file":null,"log_level":null})", nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.MaxFile, kDefaultMaxFile);
         EXPECT_EQ(c.LogLevel, "info");
       }},
      {"upper-case level is kept as written", R"({"log_level":"INFO"})", nullptr,
       [](const Config& c) { EXPECT_EQ(c.LogLevel, "INFO"); }},
      {"time with offset", R"({"code_issued_at":"2026-01-02T03:04:05.25-02:00"})", nullptr,
       [](const Config& c) {
         EXPECT_EQ(base::formatRFC3339(c.CodeIssuedAt), "2026-01-02T03:04:05.25-02:00");
       }},
      {"top-level null is empty", "null", nullptr,
       [](const Config& c) { EXPECT_EQ(c, Defaults()); }},
      {"string for a number", R"({"max_file":"5"})",
       "json: cannot unmarshal string into config member \"max_file\" of type int64", nullptr},
      {"fraction for an integer", R"({"code_lifetime_days":1.5})",
       "json: cannot unmarshal number 1.5 into config member \"code_lifetime_days\" of type int64",
       nullptr},
      {"number for a string", R"({"server":1})",
       "json: cannot unmarshal number 1 into config member \"server\" of type string", nullptr},
      {"string for a bool", R"({"insecure":"yes"})",
       "json: cannot unmarshal string into config member \"insecure\" of type bool", nullptr},
      {"list element of the wrong type", R"({"file_roots":["/a",2]})",
       "json: cannot unmarshal number 2 into config member \"file_roots\" of type string", nullptr},
      {"bad time", R"({"code_issued_at":"yesterday"})",
       "parsing time \"yesterday\": not in the form 2006-01-02T15:04:05Z07:00", nullptr},
      {"not an object", "[1]", "json: cannot unmarshal array into config of type object", nullptr},
      {"not JSON", "{", "unexpected EOF", nullptr},
      {"trailing text", "{} x", "invalid character 'x' after top-level value", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = Unmarshal(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      c.check(*got);
    }
  }
}

TEST_F(TempDir, LoadMissingFileIsDefaultsWithoutError) {
  const Loaded l = Load((dir_ / "none.json").string());
  EXPECT_TRUE(l.err.ok());
  EXPECT_EQ(l.config, Defaults());
}

TEST_F(TempDir, LoadCorruptFileIsDefaultsWithCorruptError) {
  writeFile(dir_ / "a.json", R"({"server":"x:1","max_file":"big"})");
  const Loaded l = Load((dir_ / "a.json").string());
  EXPECT_EQ(l.config, Defaults()) << "partly decoded values must be discarded";
  EXPECT_EQ(l.err.text(),
            "corrupt config: json: cannot unmarshal string into config member \"max_file\" of "
            "type int64");
}

TEST_F(TempDir, LoadUnreadableFileIsDefaultsWithReadError) {
  fs::create_directory(dir_ / "d.json");
  const Loaded l = Load((dir_ / "d.json").string());
  EXPECT_FALSE(l.err.ok());
  EXPECT_EQ(l.config, Defaults());
}

TEST_F(TempDir, SaveCreatesOwnerOnlyDirectoryAndFile) {
  const fs::path path = dir_ / "x" / "y" / "agent.json";
  Config c = Defaults();
  c.MachineID = "0123456789abcdef";
  ASSERT_TRUE(c.Save(path.string()));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_EQ(readFile(path), *Marshal(c));

  const Loaded back = Load(path.string());
  EXPECT_TRUE(back.err.ok());
  EXPECT_EQ(back.config, c);
}

TEST_F(TempDir, SaveOverAnExistingFileTightensItsMode) {
  const fs::path path = dir_ / "agent.json";
  writeFile(path, "old");
  writeFile(path.string() + ".tmp", "stale");
  ::chmod((path.string() + ".tmp").c_str(), 0644);
  ASSERT_TRUE(Defaults().Save(path.string()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempDir, FailedSaveLeavesThePreviousFileIntact) {
  const fs::path path = dir_ / "agent.json";
  writeFile(path, "previous");
  fs::create_directory(path.string() + ".tmp");  // the temporary cannot be written
  EXPECT_FALSE(Defaults().Save(path.string()));
  EXPECT_EQ(readFile(path), "previous");
}

TEST(ValidCode, Cases) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const auto daysAgo = [&](double d) {
    return base::Timestamp::fromTimePoint(
        now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::duration<double, std::ratio<86400>>(d)));
  };
  struct Case {
    const char* name;
    std::string code;
    base::Timestamp issued;
    std::int64_t lifetime;
    bool offered;
  };
  const Case kCases[] = {
      {"fresh", "123456", daysAgo(1), 30, true},
      {"just inside the lifetime", "123456", daysAgo(29.999), 30, true},
      {"exactly the lifetime ago", "123456", daysAgo(30), 30, false},
      {"older", "123456", daysAgo(31), 30, false},
      {"lifetime zero", "123456", daysAgo(0), 0, false},
      {"negative lifetime", "123456", daysAgo(0), -1, false},
      {"five bytes", "12345", daysAgo(1), 30, false},
      {"seven bytes", "1234567", daysAgo(1), 30, false},
      {"characters play no part", "a b/c!", daysAgo(1), 30, true},
      {"never issued", "123456", base::Timestamp{}, 30, false},
      {"huge lifetime does not wrap", "123456", daysAgo(1), INT64_MAX, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = Defaults();
    cfg.PairingCode = c.code;
    cfg.CodeIssuedAt = c.issued;
    cfg.CodeLifetimeDays = c.lifetime;
    EXPECT_EQ(cfg.ValidCode(now), c.offered ? c.code : "");
  }
}

TEST(MachineID, SourceRule) {
  const auto a = machineIDFrom("host", "abc");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*a, *machineIDFrom("host", "abc")) << "stable for the same host";
  EXPECT_NE(*a, *machineIDFrom("host2", "abc"));
  EXPECT_NE(*machineIDFrom("", "abc"), *machineIDFrom("abc", "")) << "the NUL separates them";
  // Nothing to go on: a random identity each time.
  EXPECT_NE(*machineIDFrom("", ""), *machineIDFrom("", ""));
}

TEST(MachineID, OnlyShortIdentitiesAreReplaced) {
  Config c = Defaults();
  c.MachineID = "123456789012345";  // 15 bytes
  ASSERT_TRUE(EnsureMachineID(c));
  EXPECT_EQ(c.MachineID.size(), 16u);
  EXPECT_NE(c.MachineID, "123456789012345");

  c.MachineID = "not hex but 16 b";
  ASSERT_TRUE(EnsureMachineID(c));
  EXPECT_EQ(c.MachineID, "not hex but 16 b");
  c.MachineID = std::string(40, 'z');
  ASSERT_TRUE(EnsureMachineID(c));
  EXPECT_EQ(c.MachineID, std::string(40, 'z'));
}

TEST(DefaultPath, FollowsTheConfigurationDirectory) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(*DefaultPath(), "/x/conf/corvane/agent.json");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_FALSE(DefaultPath());
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(*DefaultPath(), std::string(home) + "/.config/corvane/agent.json");
  }
  if (old != nullptr) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace corvane::config
