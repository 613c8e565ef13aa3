// The pseudo-console backend on Windows: the shell, its environment, its
// exit code, the job that ends its whole tree, and Close.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io.h"
#include "pty/manager.h"
#include "pty/pty.h"
#include "pty/windows_backend.h"
#include "support/files.h"
#include "support/windows.h"

namespace corvane::pty {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedVariable;
using testsupport::TempDir;
using testsupport::underWine;

// Wine's pseudo-console delivers the shell's output only when the agent's
// own console was made by AllocConsole: the swap of the standard handles to
// CONIN$/CONOUT$ that creating a shell does is not enough there, while it is
// on Windows. Under Wine, and only there, the tests start from such a
// console; the backend itself runs unchanged.
class WineConsole : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!underWine()) return;
    ::FreeConsole();
    ::AllocConsole();
  }
};
const auto* const kWineConsole = ::testing::AddGlobalTestEnvironment(new WineConsole);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return s;
}

// Reads the terminal until its output holds needle or ends.
std::string readUntil(ptyHandle& p, std::string_view needle) {
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  while (out.find(needle) == std::string::npos) {
    auto n = p.Read(buf);
    if (!n) break;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

base::Status type(ptyHandle& p, std::string_view text) {
  const auto bytes = base::asBytes(text);
  auto n = p.Write(bytes);
  if (!n) return n.error();
  if (*n != bytes.size()) return base::Error("short write in test");
  return base::ok();
}

// The helper program beside this test: it writes its process id to a file
// and waits to be killed.
std::wstring childProgram() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (std::filesystem::path(std::wstring(self, n)).parent_path() / L"pty_windows_child.exe")
      .native();
}

// Polls for a condition until a deadline; the wait is on state, the
// deadline only ends a test that would otherwise hang.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ShellCommand, ComspecOnlyWhenItIsTheInterpreter) {
  struct Case {
    const wchar_t* comspec;
    const wchar_t* systemRoot;
    const wchar_t* want;
  };
  const Case kCases[] = {
      {L"C:\\WINDOWS\\SYSTEM32\\CMD.EXE", L"C:\\Windows", L"C:\\WINDOWS\\SYSTEM32\\CMD.EXE"},
      {L"C:\\tools\\pwsh.exe", L"C:\\Windows", L"C:\\Windows\\System32\\cmd.exe"},
      {L"", L"D:\\Win", L"D:\\Win\\System32\\cmd.exe"},
      {L"", L"", L"cmd.exe"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testsupport::utf8(c.comspec));
    EXPECT_EQ(shellCommand(c.comspec, c.systemRoot), c.want);
  }
}

TEST(WindowsEnvironment, TargetReplacedAndBlockSortedWithoutCase) {
  const std::vector<std::string> agent = {"Path=C:\\bin", "default_target=agent-own", "b=2",
                                          "A=1", "N=\xC3\xA9"};
  const std::wstring want(L"A=1\0b=2\0DEFAULT_TARGET=ctl-1\0N=\u00e9\0Path=C:\\bin\0\0", 46);
  EXPECT_EQ(windowsEnvironment(agent, "ctl-1"), want);
  const std::wstring none(L"A=1\0b=2\0N=\u00e9\0Path=C:\\bin\0\0", 25);
  EXPECT_EQ(windowsEnvironment(agent, ""), none);
  EXPECT_EQ(windowsEnvironment({}, ""), std::wstring(L"\0\0", 2));
}

class Backend : public ::testing::Test {
 protected:
  std::shared_ptr<ptyHandle> start(std::vector<std::string> targets = {}) {
    auto p = startPTY(testsupport::pathText(dir_.path()), 250, 40, targets);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : nullptr;
  }
  TempDir dir_;
};

TEST_F(Backend, ShellRunsInTheDirectoryWithTheTargetAndNotTheAgents) {
  const ScopedVariable own(L"default_target", L"agent-own");
  auto p = start({"ctl-1"});
  ASSERT_NE(p, nullptr);
  // The typed line is echoed too: the answers are computed, so only the
  // shell's own output holds them.
  ASSERT_TRUE(type(*p, "echo cd=[%CD%] t=[%DEFAULT_TARGET%] & set /a 6000+1234\r"));
  const std::string out = readUntil(*p, "7234");
  const std::string cd = "cd=[" + testsupport::pathText(dir_.path()) + "]";
  EXPECT_NE(lower(out).find(lower(cd)), std::string::npos) << out;
  EXPECT_NE(out.find("t=[ctl-1]"), std::string::npos) << out;
  EXPECT_EQ(out.find("agent-own"), std::string::npos) << out;
  const base::Status resized = p->Resize(100, 30);
  // Wine's console host does not implement resizing a pseudo-console.
  if (!underWine()) {
    ASSERT_TRUE(resized) << resized.error().text();
  }
  ASSERT_TRUE(type(*p, "exit 7\r"));
  EXPECT_EQ(p->Wait(), 7);
  ASSERT_TRUE(p->Close());
  ASSERT_TRUE(p->Close()) << "a second Close is harmless";
}

TEST_F(Backend, AnotherProgramInComspecStillRunsTheInterpreter) {
  const ScopedVariable comspec(L"COMSPEC", childProgram().c_str());
  auto p = start();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(type(*p, "set /a 6000+1235\r"));
  EXPECT_NE(readUntil(*p, "7235").find("7235"), std::string::npos);
  p->Kill();
  EXPECT_EQ(p->Wait(), 1);
}

TEST_F(Backend, ExitCodeWithTheTopBitSetIsNegative) {
  auto p = start();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(type(*p, "exit -2\r"));
  EXPECT_EQ(p->Wait(), -2);
  ASSERT_TRUE(p->Close());
}

TEST_F(Backend, KillEndsTheShellsWholeTree) {
  auto p = start();
  ASSERT_NE(p, nullptr);
  const std::filesystem::path pidFile = dir_.path() / L"child.pid";
  ASSERT_TRUE(type(*p, "\"" + testsupport::utf8(childProgram()) + "\" \"" +
                           testsupport::utf8(pidFile.native()) + "\"\r"));
  // The file appears before its number is written: wait for the number.
  DWORD pid = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream(pidFile) >> pid;
    return pid != 0;
  })) << "the shell never started the child";
  HANDLE child = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(child, nullptr) << ::GetLastError();
  EXPECT_EQ(::WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  p->Kill();
  EXPECT_EQ(::WaitForSingleObject(child, 60000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the shell's child outlived Kill";
  ::CloseHandle(child);
  EXPECT_EQ(p->Wait(), 1);
  ASSERT_TRUE(p->Close());
}

TEST_F(Backend, CloseEndsABlockedReadAndLaterWrites) {
  auto p = start();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(type(*p, "set /a 6000+1236\r"));
  readUntil(*p, "7236");  // then only a prompt; nothing else will come
  std::jthread reader([&] {
    std::vector<std::uint8_t> buf(64);
    for (;;) {
      auto n = p->Read(buf);
      if (!n) {
        EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
        return;
      }
    }
  });
  ASSERT_TRUE(p->Close());
  reader.join();
  EXPECT_FALSE(p->Write(base::asBytes("x")));
  p->Kill();
  p->Wait();
}

TEST_F(Backend, StartInAMissingDirectoryFails) {
  auto p = startPTY(testsupport::pathText(dir_.path() / L"missing"), 80, 24, {});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("CreateProcess"), std::string::npos) << p.error().text();
}

// A terminal's directory named outside the system's code page, as a
// profile directory can be, resolves to itself.
TEST(CanonicalDirectoryWindows, KeepsNamesOutsideTheCodePage) {
  const TempDir dir;
  const std::filesystem::path sub = dir.path() / L"J\u00fcrgen" / L"\u5c71\u7530";
  std::filesystem::create_directories(sub);
  auto got = CanonicalDirectory(testsupport::pathText(sub / L"."));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, testsupport::pathText(std::filesystem::canonical(sub)));
  EXPECT_TRUE(got->ends_with("\\J\xc3\xbcrgen\\\xe5\xb1\xb1\xe7\x94\xb0")) << *got;
}

}  // namespace
}  // namespace corvane::pty
