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
#include "base/win32.h"
#endif

namespace corvane::resourcesideband {
namespace {

struct Ran {
  int status = -1;
  std::string out;
};

#if defined(_WIN32)
// One argument for a command line, quoted the way the C runtime splits it.
std::wstring commandArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Runs the tool (its path relative to this test's program) with args; its
// standard output and exit status, its diagnostics discarded.
Ran runTool(const std::vector<std::string>& args) {
  Ran r;
  wchar_t self[MAX_PATH];
  const DWORD len = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path exe =
      std::filesystem::path(std::wstring(self, len)).parent_path() / CORVANE_STORE_BINARY;
  std::wstring line = commandArg(exe.native());
  for (const std::string& a : args) {
    auto w = base::widen(a);
    if (!w) return r;
    line += L" " + commandArg(*w);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return r;
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  const bool started = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi) != 0;
  ::CloseHandle(writeEnd);
  ::CloseHandle(nul);
  if (started) {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) r.out.append(buf, n);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(pi.hProcess, &code)) r.status = static_cast<int>(code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  ::CloseHandle(readEnd);
  return r;
}
#else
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
