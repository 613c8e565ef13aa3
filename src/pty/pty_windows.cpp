// The Windows terminal backend: a command shell on a pseudo-console, fed
// and read through two anonymous pipes, its process tree held by a job
// object.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/completion.h"
#include "base/handle.h"
#include "base/win32.h"
#include "pty/controller_target.h"
#include "pty/pty.h"
#include "pty/windows_backend.h"

namespace corvane::pty {

namespace {

using base::Error;

// How long Close lets the reader drain the output still pending.
constexpr auto kCloseDrain = std::chrono::seconds(2);
// How often WaitReadable asks the pipe for bytes.
constexpr auto kPeekInterval = std::chrono::microseconds(200);

using UniqueHandle = base::UniqueWinHandle;

struct ConsoleTraits {
  static HPCON invalid() { return nullptr; }
  static void free(HPCON h) { ::ClosePseudoConsole(h); }
};
using UniqueConsole = base::ScopedHandle<ConsoleTraits>;

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    ::HeapFree(::GetProcessHeap(), 0, list);
  }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

// Process creation is one at a time across all sessions: the agent's
// standard handles are changed while a shell is being created.
std::mutex gSpawnMu;

std::wstring environmentVariable(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return L"";
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
}

bool underWine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// Opens "CONIN$" or "CONOUT$" of the agent's console; none when it cannot.
UniqueHandle openConsoleDevice(const wchar_t* name) {
  HANDLE h = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// Points the agent's standard handles at its console while a shell is
// created, so the shell never inherits whatever the agent's streams were
// redirected to; the destructor puts the agent's own handles back.
//
// Wine's console host is the exception: it gives a shell its pseudo-console
// whatever the agent's handles are, and a shell created while they point at
// a CONIN$/CONOUT$ of their own gets no console at all there.
class ConsoleStdHandles {
 public:
  ConsoleStdHandles() {
    for (int i = 0; i < 3; ++i) saved_[i] = ::GetStdHandle(kIds[i]);
    if (underWine()) {
      for (HANDLE& h : saved_) h = INVALID_HANDLE_VALUE;  // nothing to put back
      return;
    }
    in_ = openConsoleDevice(L"CONIN$");
    out_ = openConsoleDevice(L"CONOUT$");
    if (in_) ::SetStdHandle(STD_INPUT_HANDLE, in_.get());
    if (out_) {
      ::SetStdHandle(STD_OUTPUT_HANDLE, out_.get());
      ::SetStdHandle(STD_ERROR_HANDLE, out_.get());
    }
  }
  ~ConsoleStdHandles() {
    for (int i = 0; i < 3; ++i) {
      if (saved_[i] != INVALID_HANDLE_VALUE) ::SetStdHandle(kIds[i], saved_[i]);
    }
  }
  ConsoleStdHandles(const ConsoleStdHandles&) = delete;
  ConsoleStdHandles& operator=(const ConsoleStdHandles&) = delete;

 private:
  static constexpr DWORD kIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved_[3] = {};
  UniqueHandle in_;
  UniqueHandle out_;
};

// The shell's job: Kill ends everything it started; the session ends its
// shell itself, so closing the job kills nothing.
UniqueHandle attachJob(HANDLE process) { return base::joinNewJob(process); }

struct Spawned {
  UniqueHandle process;
  UniqueHandle thread;  // suspended until the shell is in its job
};

base::Result<Spawned> spawnInConsole(HPCON console, const std::string& cwd,
                                     const std::string& target) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  AttributeList list(
      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size)));
  if (!list) return base::windowsError("attribute list", ERROR_NOT_ENOUGH_MEMORY);
  if (!::InitializeProcThreadAttributeList(list.get(), 1, 0, &size)) {
    const DWORD err = ::GetLastError();
    ::HeapFree(::GetProcessHeap(), 0, list.release());
    return base::windowsError("attribute list", err);
  }
  if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                                   sizeof(HPCON), nullptr, nullptr)) {
    return base::lastWindowsError("pseudoconsole attribute");
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = list.get();

  const std::string command =
      base::narrow(shellCommand(environmentVariable(L"COMSPEC"), environmentVariable(L"SystemRoot")));
  CORVANE_ASSIGN_OR_RETURN(std::wstring commandLine, base::widen(command));
  CORVANE_ASSIGN_OR_RETURN(const std::wstring dir, base::widen(cwd));

  PROCESS_INFORMATION pi{};
  BOOL created = FALSE;
  DWORD err = 0;
  {
    std::lock_guard lock(gSpawnMu);
    const ConsoleStdHandles std;
    const std::wstring env = windowsEnvironment(base::environmentEntries(), target);
    // Suspended until it is in its job, so nothing it starts escapes.
    created = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                               EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                                   CREATE_SUSPENDED,
                               const_cast<wchar_t*>(env.c_str()), dir.c_str(), &si.StartupInfo,
                               &pi);
    err = ::GetLastError();
  }
  if (!created) return base::windowsError("CreateProcess " + command, err);
  return Spawned{UniqueHandle(pi.hProcess), UniqueHandle(pi.hThread)};
}

class conPTY final : public ptyHandle {
 public:
  conPTY(UniqueConsole console, UniqueHandle input, UniqueHandle output, UniqueHandle process,
         UniqueHandle job)
      : console_(std::move(console)), input_(std::move(input)), output_(std::move(output)),
        process_(std::move(process)), job_(std::move(job)) {}

  // The handles live until the last owner lets go, not only until Close:
  // a reader or writer still blocked on a handle must never see its value
  // closed and reused.
  ~conPTY() override {
    // The exit watcher sees the shell end before the last owner lets go;
    // this only matters for a handle dropped without one.
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) Kill();
    std::lock_guard lock(consoleMu_);
    console_.reset();
  }

  base::Status Close() override {
    if (closed_.exchange(true)) return base::ok();
    closing_.store(true);
    {
      // Closing the pseudo-console ends the shell's console and breaks the
      // output pipe once the output still pending has been read.
      std::lock_guard lock(consoleMu_);
      console_.reset();
    }
    if (!readDone_.wait(base::Context::background().withTimeout(kCloseDrain))) {
      // Something keeps the output open; end the stream regardless.
      forced_.store(true);
      ::CancelIoEx(output_.get(), nullptr);
    }
    ::CancelIoEx(input_.get(), nullptr);
    return base::ok();
  }

  void Kill() override {
    if (job_ && ::TerminateJobObject(job_.get(), 1)) return;
    ::TerminateProcess(process_.get(), 1);
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (forced_.load()) return done(base::kEOF);
    DWORD n = 0;
    const DWORD len = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    if (!::ReadFile(output_.get(), buf.data(), len, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_INVALID_HANDLE ||
          err == ERROR_OPERATION_ABORTED) {
        readDone_.raise();
        if (n > 0) return static_cast<std::size_t>(n);
        return Error(base::kEOF);
      }
      return done(base::windowsError("read", err));
    }
    if (n == 0) return done(base::kEOF);
    return static_cast<std::size_t>(n);
  }

  base::Status Resize(int cols, int rows) override {
    std::lock_guard lock(consoleMu_);
    if (!console_) return Error(base::kClosed);
    const HRESULT hr = ::ResizePseudoConsole(
        console_.get(), COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)});
    if (FAILED(hr)) return base::windowsError("resize", static_cast<DWORD>(hr));
    return base::ok();
  }

  std::int64_t Wait() override {
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return -1;
    // Exit codes are 32-bit and read as signed: 0xC000013A is negative.
    return static_cast<std::int32_t>(code);
  }

  base::Result<bool> WaitReadable(std::chrono::nanoseconds d) override {
    const auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (forced_.load()) return false;
      DWORD avail = 0;
      // A failed peek (the pipe broke) answers false: the reader's next
      // Read reports the end of output.
      if (!::PeekNamedPipe(output_.get(), nullptr, 0, nullptr, &avail, nullptr)) return false;
      if (avail > 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPeekInterval);
    }
  }

  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (closing_.load()) return Error(base::kClosed);
    DWORD n = 0;
    const DWORD len = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(input_.get(), data.data(), len, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (closing_.load()) return Error(base::kClosed);
      return base::windowsError("write", err);
    }
    return static_cast<std::size_t>(n);
  }

 private:
  Error done(Error err) {
    readDone_.raise();
    return err;
  }

  std::mutex consoleMu_;   // orders Resize against closing the console
  UniqueConsole console_;  // guarded by consoleMu_
  const UniqueHandle input_;
  const UniqueHandle output_;
  const UniqueHandle process_;
  const UniqueHandle job_;  // none when it could not be made
  std::atomic<bool> closed_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> forced_{false};
  base::Completion readDone_;
};

}  // namespace

std::wstring shellCommand(std::wstring_view comspec, std::wstring_view systemRoot) {
  return base::widen(windowsShellCommand(base::narrow(comspec), base::narrow(systemRoot)))
      .value_or(L"cmd.exe");
}

std::wstring windowsEnvironment(std::span<const std::string> agentEnv, std::string_view target) {
  std::wstring block;
  for (const std::string& entry : shellEnvironment(agentEnv, target)) {
    // An entry that cannot be carried (it cannot hold a NUL from the block
    // it came from, but could be invalid UTF-8 from a caller) is left out.
    if (auto wide = base::widen(entry); wide && !wide->empty()) {
      block += *wide;
      block.push_back(L'\0');
    }
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

void ensureConsole() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (underWine()) {
      // Wine's console host feeds a pseudo-console's shell only when the
      // agent's own console was made by AllocConsole; the one a Unix
      // terminal gives does not serve. Redirected streams stay as they are.
      ::FreeConsole();
      ::AllocConsole();
      return;
    }
    if (::GetConsoleWindow() != nullptr) return;
    // A console of our own, hidden: the pseudo-consoles' shells get their
    // standard handles from it while being created.
    if (::AllocConsole()) {
      if (HWND w = ::GetConsoleWindow(); w != nullptr) ::ShowWindow(w, SW_HIDE);
    }
  });
}

base::Result<std::shared_ptr<ptyHandle>> startPTY(const std::string& cwd, int cols, int rows,
                                                  std::span<const std::string> targets) {
  const std::string target = firstDefaultTarget(targets);
  ensureConsole();

  // Neither end is inheritable: the shell reaches the pipes only through
  // its pseudo-console.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  HANDLE inRead = nullptr;
  HANDLE inWrite = nullptr;
  if (!::CreatePipe(&inRead, &inWrite, &sa, 0)) return base::lastWindowsError("input pipe");
  UniqueHandle consoleIn(inRead);
  UniqueHandle input(inWrite);
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  if (!::CreatePipe(&outRead, &outWrite, &sa, 0)) return base::lastWindowsError("output pipe");
  UniqueHandle output(outRead);
  UniqueHandle consoleOut(outWrite);

  HPCON raw = nullptr;
  const HRESULT hr = ::CreatePseudoConsole(
      COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)}, consoleIn.get(), consoleOut.get(),
      0, &raw);
  // The pseudo-console holds its own duplicates of its ends.
  consoleIn.reset();
  consoleOut.reset();
  if (FAILED(hr)) return base::windowsError("CreatePseudoConsole", static_cast<DWORD>(hr));
  UniqueConsole console(raw);

  CORVANE_ASSIGN_OR_RETURN(Spawned shell, spawnInConsole(console.get(), cwd, target));
  UniqueHandle job = attachJob(shell.process.get());
  ::ResumeThread(shell.thread.get());
  return std::shared_ptr<ptyHandle>(std::make_shared<conPTY>(
      std::move(console), std::move(input), std::move(output), std::move(shell.process),
      std::move(job)));
}

}  // namespace corvane::pty
