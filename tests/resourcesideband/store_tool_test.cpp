// corvane-store: the store it writes loads for the agent's identity and
// holds the administrator whose credential it printed; it never replaces a
// store.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "resourcesideband/identity.h"
#include "support/files.h"
#if defined(_WIN32)
#include "support/windows.h"
#endif

namespace corvane::resourcesideband {
namespace {

#if defined(_WIN32)
using testsupport::Ran;

// Runs the tool with args; its standard output and exit status, its
// diagnostics discarded.
Ran runTool(const std::vector<std::string>& args) {
  return testsupport::runProgram(CORVANE_STORE_BINARY, args);
}
#else
struct Ran {
  int status = -1;
  std::string out;
};

// Runs the tool with args; its standard output and exit status, its
// diagnostics discarded.
Ran runTool(const std::vector<std::string>& args) {
  Ran r;
  const auto quoted = [](std::string_view arg) {
    std::string q = "'";
    for (const char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string cmd = quoted(CORVANE_STORE_BINARY);
  for (const std::string& a : args) cmd += " " + quoted(a);
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}
#endif

TEST(StoreToolTest, ProvisionsAStoreWithItsAdministrator) {
  testsupport::TempDir dir;
  const std::string store = (dir.path() / "s" / "store.json").string();
  testsupport::writeFile(dir.path() / "agent.json", R"({"machine_id":"00aa11bb22cc33dd"})");
  const Ran r = runTool({"-store", store, "-config", (dir.path() / "agent.json").string(),
                         "-group", "ops", "-resource", "boss"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto v = base::json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  auto cred = decodeCredential(*v);
  ASSERT_TRUE(cred) << cred.error().text();
  EXPECT_EQ(cred->Agent, "00aa11bb22cc33dd");
  EXPECT_EQ(cred->Group, "ops");
  EXPECT_EQ(cred->Resource, "boss");
  EXPECT_FALSE(cred->Invitation);

  auto loaded = loadStore(store, "00aa11bb22cc33dd");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->CA, cred->CA);
  ASSERT_EQ(loaded->Members.count(fingerprint(cred->Certificate)), 1u);
  const member& m = loaded->Members.at(fingerprint(cred->Certificate));
  EXPECT_TRUE(m.Admin);
  EXPECT_EQ(m.Group, "ops");
  EXPECT_TRUE(pair(loaded->ServerCert, loaded->ServerKey));

  // A second run never replaces the store (its authority key).
  const std::string before = testsupport::readFile(store);
  EXPECT_EQ(runTool({"-store", store, "-machine-id", "00aa11bb22cc33dd"}).status, 1);
  EXPECT_EQ(testsupport::readFile(store), before);
}

TEST(StoreToolTest, RefusesBadFlags) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-store"}, {"-store", "x", "-days", "0"}, {"-store", "x", "-group", "a b"},
      {"-store", "x", "-unknown", "1"}};
  for (const auto& args : cases) {
    std::string text;
    for (const std::string& a : args) text += " " + a;
    EXPECT_EQ(runTool(args).status, 2) << text;
  }
}

}  // namespace
}  // namespace corvane::resourcesideband
