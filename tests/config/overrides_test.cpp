#include "config/overrides.h"

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

TEST(OverridesApply, Validation) {
  struct Case {
    const char* name;
    Overrides o;
    const char* error;  // nullptr: accepted
  };
  auto with = [](auto set) {
    Overrides o;
    set(o);
    return o;
  };
  const Case kCases[] = {
      {"empty server", with([](Overrides& o) { o.server = ""; }), "server must not be empty"},
      {"server without port", with([](Overrides& o) { o.server = "relay.example"; }),
       "server must be host:port"},
      {"server with two colons", with([](Overrides& o) { o.server = "a:b:c"; }),
       "server must be host:port"},
      {"bracketed IPv6 server", with([](Overrides& o) { o.server = "[::1]:9090"; }), nullptr},
      {"empty host is a host:port", with([](Overrides& o) { o.server = ":9090"; }), nullptr},
      {"max-file zero", with([](Overrides& o) { o.maxFile = 0; }), "max-file must be positive"},
      {"max-file negative", with([](Overrides& o) { o.maxFile = -5; }),
       "max-file must be positive"},
      {"empty file-root", with([](Overrides& o) { o.fileRoots = {{""}}; }),
       "file-root must be absolute"},
      {"relative file-root", with([](Overrides& o) { o.fileRoots = {{"/ok", "data"}}; }),
       "file-root must be absolute"},
      {"upper-case log level", with([](Overrides& o) { o.logLevel = "INFO"; }),
       "log-level must be debug, info, warn, or error"},
      {"empty log level", with([](Overrides& o) { o.logLevel = ""; }),
       "log-level must be debug, info, warn, or error"},
      {"warn", with([](Overrides& o) { o.logLevel = "warn"; }), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = Defaults();
    const auto st = c.o.Apply(cfg);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(OverridesApply, PresentValuesReplaceEvenWithEmptyText) {
  Config cfg = Defaults();
  cfg.Owner = "old";
  cfg.Name = "old";
  cfg.Insecure = true;
  Overrides o;
  o.owner = "";
  o.insecure = false;
  o.ipc = "/run/a";
  ASSERT_TRUE(o.Apply(cfg));
  EXPECT_EQ(cfg.Owner, "");
  EXPECT_EQ(cfg.Name, "old") << "an absent flag leaves the field alone";
  EXPECT_FALSE(cfg.Insecure);
  EXPECT_EQ(cfg.IPCPath, "/run/a");
}

TEST(OverridesApply, FileRootsAreCleanedAndDeduplicatedInOrder) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX roots; WindowsRoots covers the Windows forms";
#endif
  Config cfg = Defaults();
  cfg.FileRoots = {"/previous"};
  Overrides o;
  o.fileRoots = {{"/srv/data/", "/home/u/../u/x", "/srv/data", "/srv//data/.", "/"}};
  ASSERT_TRUE(o.Apply(cfg));
  EXPECT_EQ(cfg.FileRoots, (std::vector<std::string>{"/srv/data", "/home/u/x", "/"}));
}

TEST(OverridesApply, FieldsBeforeAFailureAreAlreadyReplaced) {
  Config cfg = Defaults();
  Overrides o;
  o.server = "new:1";
  o.maxFile = 0;
  o.logLevel = "debug";
  EXPECT_FALSE(o.Apply(cfg));
  EXPECT_EQ(cfg.Server, "new:1");
  EXPECT_EQ(cfg.LogLevel, "info") << "fields after the failure are untouched";
}

TEST(WindowsRoots, AbsoluteAndCleaned) {
  struct Case {
    const char* in;
    bool absolute;
    const char* cleaned;
  };
  const Case kCases[] = {
      {R"(C:\data)", true, R"(C:\data)"},
      {R"(c:/data/)", true, R"(c:\data)"},
      {R"(D:\a\..\b\.\c\\)", true, R"(D:\b\c)"},
      {R"(C:\)", true, R"(C:\)"},
      {R"(\\server\share\dir\)", true, R"(\\server\share\dir)"},
      {R"(//server/share)", true, R"(\\server\share)"},
      {R"(C:data)", false, nullptr},
      {R"(\data)", false, nullptr},
      {R"(\\server)", false, nullptr},
      {R"(\\server\)", false, nullptr},
      {"data", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isWindowsAbsolute(c.in), c.absolute);
    if (c.cleaned != nullptr) {
      EXPECT_EQ(cleanWindowsPath(c.in), c.cleaned);
    }
  }
}

}  // namespace
}  // namespace corvane::config
