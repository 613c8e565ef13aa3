// The process seam on Windows, with a helper program beside this test that
// stands for the commands: the command line through a real C run time, the
// lookup of bare names, the standard streams, the working directory and the
// sorted environment block, exit statuses, the console break, the job that
// ends the whole tree, and liveness.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "exec/env.h"
#include "exec/process.h"
#include "output.h"
#include "support/files.h"
#include "support/windows.h"

namespace corvane::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::pathText;
using testsupport::ScopedVariable;
using testsupport::TempDir;
using testsupport::underWine;

// A console break reaches a command only through a console the agent shares
// with it: a test run without one makes one, hidden, as the agent's terminal
// backend does.
class SharedConsole : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::GetConsoleWindow() != nullptr) return;
    if (::AllocConsole()) {
      if (HWND w = ::GetConsoleWindow(); w != nullptr) ::ShowWindow(w, SW_HIDE);
    }
  }
};
const auto* const kSharedConsole = ::testing::AddGlobalTestEnvironment(new SharedConsole);

fs::path childProgram() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path() / L"exec_windows_child.exe";
}

std::unique_ptr<Command> start(std::vector<std::string> argv, std::string cwd = "",
                               std::vector<std::string> env = baseEnv()) {
  auto c = startCommand(CommandSpec{std::move(argv), std::move(cwd), std::move(env)});
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

std::unique_ptr<Command> child(std::vector<std::string> args) {
  args.insert(args.begin(), pathText(childProgram()));
  return start(std::move(args));
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return s;
}

// An open handle to another process, to watch it end.
class Watched {
 public:
  explicit Watched(DWORD pid)
      : h_(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)) {}
  ~Watched() {
    if (h_ != nullptr) {
      ::TerminateProcess(h_, 1);
      ::CloseHandle(h_);
    }
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  [[nodiscard]] bool valid() const { return h_ != nullptr; }
  [[nodiscard]] bool running() const { return ::WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }
  // Waits for its end; the limit only ends a test that would hang.
  [[nodiscard]] bool ends() const { return ::WaitForSingleObject(h_, 60000) == WAIT_OBJECT_0; }

 private:
  HANDLE h_;
};

TEST(Process, ArgvReachesTheProgramUnchangedThroughItsRunTime) {
  // The program itself in a directory with a blank in its name.
  const TempDir tmp;
  const fs::path program = tmp.path() / L"with blank" / L"child.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(childProgram(), program);
  const std::vector<std::string> argv = {
      pathText(program), "args", "plain", "", "a b", "a\tb", " lead", "trail ",
      "C:\\dir\\", "C:\\my dir\\", "say \"hi\"", "\"", "\\\"", "a\\\\\"b", "a\\\\b c",
      "\\\\server\\share\\", "", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "end"};
  auto c = start(argv);
  ASSERT_NE(c, nullptr);
  const std::string out = drain(*c, Output::kStdout);
  EXPECT_EQ(c->wait(), 0u);
  std::vector<std::string> got;
  std::size_t start = 0;
  for (std::size_t nul = out.find('\0'); nul != std::string::npos; nul = out.find('\0', start)) {
    got.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  EXPECT_EQ(got, argv);
}

TEST(Process, BareNamesAreLookedUpOnTheAgentsPathWithItsExtensions) {
  const std::string dir = pathText(childProgram().parent_path());
  const TempDir elsewhere;
  struct Case {
    const char* what;
    const wchar_t* path;  // the agent's Path; nullptr: the child's directory
    const wchar_t* pathExt;
    std::string program;
    std::vector<std::string> env;  // the command's, not used for the lookup
    bool found;
  };
  const std::wstring elsewhereDir = elsewhere.path().native();
  const Case kCases[] = {
      {"a name without extension", nullptr, L".COM;.EXE", "exec_windows_child", {}, true},
      {"a name with its extension", nullptr, L".COM;.EXE", "exec_windows_child.exe", {}, true},
      {"extensions in another case", nullptr, L".com;.exe", "EXEC_WINDOWS_CHILD", {}, true},
      {"an extension PATHEXT lacks", nullptr, L".COM;.BAT", "exec_windows_child", {}, false},
      {"not on the agent's Path, only the command's", elsewhereDir.c_str(), L".EXE",
       "exec_windows_child", {"Path=" + dir}, false},
      {"a name that is nowhere", nullptr, L".EXE", "corvane-no-such-program", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::wstring wideDir = childProgram().parent_path().native();
    const ScopedVariable path(L"Path", c.path != nullptr ? c.path : wideDir.c_str());
    const ScopedVariable pathExt(L"PATHEXT", c.pathExt);
    auto r = startCommand(CommandSpec{{c.program, "exit", "5"}, "", c.env});
    ASSERT_EQ(static_cast<bool>(r), c.found) << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ((*r)->wait(), 5u);
    }
  }
}

TEST(Process, TheCurrentDirectoryIsNotSearched) {
  const TempDir elsewhere;
  wchar_t old[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(::SetCurrentDirectoryW(childProgram().parent_path().c_str()));
  const ScopedVariable path(L"Path", elsewhere.path().c_str());
  auto r = startCommand(CommandSpec{{"exec_windows_child", "exit", "0"}, "", baseEnv()});
  ::SetCurrentDirectoryW(std::wstring(old, n).c_str());
  EXPECT_FALSE(r) << "the program in the current directory was started";
}

TEST(Process, InputIsEmptyAndTheTwoOutputsAreSeparate) {
  auto c = child({"io"});
  ASSERT_NE(c, nullptr);
  EXPECT_GT(c->pid(), 0);
  EXPECT_EQ(drain(*c, Output::kStdout), "out:0\n");
  EXPECT_EQ(drain(*c, Output::kStderr), "err\n");
  EXPECT_EQ(c->wait(), 0u);
}

TEST(Process, BothOutputsReadAtOnceDeliverEveryByteInOrder) {
  // Far more than the pipes hold: the command blocks on one output while the
  // other is read, so reads of both must go on at the same time.
  constexpr std::size_t kBytes = 8u << 20;
  auto c = child({"flood", std::to_string(kBytes)});
  ASSERT_NE(c, nullptr);
  std::string err;
  std::thread errReader([&] { err = drain(*c, Output::kStderr); });
  const std::string out = drain(*c, Output::kStdout);
  errReader.join();
  EXPECT_EQ(c->wait(), 0u);
  const std::string* const outputs[] = {&out, &err};
  for (const std::string* s : outputs) {
    ASSERT_EQ(s->size(), kBytes);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < s->size(); ++i) {
      if (static_cast<unsigned char>((*s)[i]) != i % 251) ++bad;
    }
    EXPECT_EQ(bad, 0u);
  }
}

TEST(Process, RunsInTheGivenDirectoryOrTheAgents) {
  const TempDir tmp;
  auto c = start({pathText(childProgram()), "cwd"}, pathText(tmp.path()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(lower(drain(*c, Output::kStdout)), lower(pathText(tmp.path())));
  EXPECT_EQ(c->wait(), 0u);

  wchar_t own[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, own);
  auto d = child({"cwd"});
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(lower(drain(*d, Output::kStdout)), lower(testsupport::utf8(std::wstring_view(own, n))));
  EXPECT_EQ(d->wait(), 0u);
}

TEST(Process, TheEnvironmentIsExactlyTheGivenOneWithNamesOnceAndSortedWithoutCase) {
  auto c = start({pathText(childProgram()), "env"}, "",
                 {"Path=C:\\x", "b=2", "_Z=5", "ZZ=4", "A=1", "path=C:\\mine", "a_b=6",
                  "AB=7"});
  ASSERT_NE(c, nullptr);
  std::vector<std::string> got = split(drain(*c, Output::kStdout), '\n');
  EXPECT_EQ(c->wait(), 0u);
  // Sorted as Windows sorts its own blocks: by the upper-case form of the
  // name, so "_" (after "Z") follows the letters.
  const std::vector<std::string> want = {"A=1", "AB=7", "a_b=6", "b=2", "path=C:\\mine",
                                         "ZZ=4", "_Z=5"};
  if (underWine() && got != want) {
    // Wine adds variables of its own (WINEDATADIR, WINEHOMEDIR, ...) to the
    // environment of every process it starts.
    std::erase_if(got, [&](const std::string& e) {
      return std::find(want.begin(), want.end(), e) == want.end();
    });
  }
  EXPECT_EQ(got, want);
}

TEST(Process, StartFailuresAreErrors) {
  const TempDir tmp;
  testsupport::writeFile(tmp.path() / L"text.exe", "not a program");
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
  };
  const std::string program = pathText(childProgram());
  const Case kCases[] = {
      {{"corvane-no-such-program"}, ""},
      {{pathText(tmp.path() / L"missing.exe")}, ""},
      {{pathText(tmp.path() / L"text.exe")}, ""},  // not a program
      {{pathText(tmp.path())}, ""},                 // a directory
      {{program, "exit", "0"}, pathText(tmp.path() / L"gone")},
  };
  for (const Case& c : kCases) {
    auto r = startCommand(CommandSpec{c.argv, c.cwd, baseEnv()});
    EXPECT_FALSE(r) << c.argv[0] << " in " << c.cwd;
    if (!r) {
      EXPECT_FALSE(r.error().text().empty());
    }
  }
}

TEST(Process, ExitStatusIsTheWhole32BitCode) {
  struct Case {
    const char* code;
    std::uint32_t status;
  };
  // 0xC000013A is what the default handling of a console break leaves; 259
  // is the code that also means "still running".
  const Case kCases[] = {{"0", 0},   {"3", 3},   {"255", 255}, {"256", 256},
                         {"259", 259}, {"0xC000013A", 0xC000013AU}, {"0xFFFFFFFF", 0xFFFFFFFFU}};
  for (const Case& c : kCases) {
    auto cmd = child({"exit", c.code});
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->wait(), c.status) << c.code;
    EXPECT_EQ(cmd->wait(), c.status) << "read once, remembered";
  }
}

TEST(Process, AliveWhileRunning) {
  auto cmd = child({"break", "7"});
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(readLine(*cmd, Output::kStdout), "ready");
  EXPECT_TRUE(processAlive(cmd->pid()));
  killTree(*cmd);
  cmd->waitExit();
  EXPECT_FALSE(processAlive(cmd->pid()));
  EXPECT_EQ(cmd->wait(), 1u);
  EXPECT_FALSE(processAlive(-1));
  EXPECT_FALSE(processAlive(0));
}

TEST(Process, GracefulStopOfAProgramThatHandlesTheBreakKeepsItsStatus) {
  auto cmd = child({"break", "7"});
  ASSERT_NE(cmd, nullptr);
  attachProcess(*cmd);
  EXPECT_EQ(readLine(*cmd, Output::kStdout), "ready");
  terminateProcess(*cmd, 10s, false);
  const std::uint32_t status = cmd->wait();
  releaseProcess(*cmd);
  if (status == 1 && underWine()) {
    GTEST_SKIP() << "Wine cannot send a console break here (GenerateConsoleCtrlEvent fails "
                    "without a console and with one made by AllocConsole): the command was "
                    "killed after the grace period";
  }
  EXPECT_EQ(status, 7u);
}

TEST(Process, AForcedStopSkipsTheBreak) {
  auto cmd = child({"break", "7"});
  ASSERT_NE(cmd, nullptr);
  attachProcess(*cmd);
  EXPECT_EQ(readLine(*cmd, Output::kStdout), "ready");
  terminateProcess(*cmd, 10min, true);
  EXPECT_EQ(cmd->wait(), 1u);
  releaseProcess(*cmd);
}

TEST(Process, TheJobEndsTheWholeTreeAndWithoutItOnlyTheProcessEnds) {
  struct Case {
    bool attached;
    bool childEnds;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.attached ? "attached" : "not attached");
    auto cmd = child({"tree"});
    ASSERT_NE(cmd, nullptr);
    if (c.attached) attachProcess(*cmd);
    const DWORD pid = static_cast<DWORD>(std::stoul(readLine(*cmd, Output::kStdout)));
    const Watched grandchild(pid);
    ASSERT_TRUE(grandchild.valid()) << ::GetLastError();
    ASSERT_TRUE(grandchild.running());
    // It ignores the break, so the grace period passes and the kill follows.
    terminateProcess(*cmd, 200ms, false);
    EXPECT_EQ(cmd->wait(), 1u);
    if (c.childEnds) {
      EXPECT_TRUE(grandchild.ends()) << "a process the command started outlived the kill";
    } else {
      EXPECT_TRUE(grandchild.running());
    }
    releaseProcess(*cmd);
  }
}

TEST(Process, StopOutputEndsReadsOfPipesHeldByLeftoverProcesses) {
  auto cmd = child({"spawn"});
  ASSERT_NE(cmd, nullptr);
  attachProcess(*cmd);
  const DWORD pid = static_cast<DWORD>(std::stoul(readLine(*cmd, Output::kStdout)));
  const Watched grandchild(pid);
  EXPECT_EQ(cmd->wait(), 0u);
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(16);
    auto n = cmd->read(Output::kStdout, buf);
    EXPECT_TRUE(!n && base::is(n.error(), base::kCanceled));
  });
  cmd->stopOutput();
  reader.join();
  auto again = cmd->read(Output::kStderr, std::span<std::uint8_t>());
  EXPECT_TRUE(!again && base::is(again.error(), base::kCanceled));
  // The process has ended, but the job still ends what it left behind.
  killTree(*cmd);
  EXPECT_TRUE(grandchild.ends());
  releaseProcess(*cmd);
}

TEST(Process, ADroppedCommandIsKilledWithItsTree) {
  std::unique_ptr<Watched> grandchild;
  std::unique_ptr<Watched> process;
  {
    auto cmd = child({"tree"});
    ASSERT_NE(cmd, nullptr);
    attachProcess(*cmd);
    grandchild = std::make_unique<Watched>(
        static_cast<DWORD>(std::stoul(readLine(*cmd, Output::kStdout))));
    process = std::make_unique<Watched>(static_cast<DWORD>(cmd->pid()));
    ASSERT_TRUE(grandchild->valid() && process->valid());
  }
  EXPECT_FALSE(process->running());
  EXPECT_TRUE(grandchild->ends());
}

TEST(Process, DirectoriesAreWhatTheSystemDescribesAsOnes) {
  const TempDir tmp;
  testsupport::writeFile(tmp.path() / L"file", "x");
  wchar_t windows[MAX_PATH];
  const UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH);
  const std::string drive = testsupport::utf8(std::wstring_view(windows, 3));  // "C:\"
  struct Case {
    std::string path;
    bool dir;
  };
  const Case kCases[] = {
      {pathText(tmp.path()), true},
      {lower(pathText(tmp.path())), true},
      {drive, true},
      {testsupport::utf8(std::wstring_view(windows, n)), true},
      {pathText(tmp.path() / L"file"), false},
      {pathText(tmp.path() / L"missing"), false},
      {"", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(isDirectory(c.path), c.dir) << c.path;
  }
}

}  // namespace
}  // namespace corvane::exec
