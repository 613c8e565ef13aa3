// Process control on Windows.
//
// A command is created suspended, put into a job object of its own and only
// then resumed, so that nothing it starts can escape the job that killTree
// terminates. It leads a console process group of its own: a console break
// sent to that group asks it to stop without reaching the agent.
//
// Its output arrives on two pipes whose agent ends are opened for
// overlapped reading, so that stopOutput can end a read that processes the
// command left behind would otherwise hold open for ever; the command's
// ends are ordinary synchronous pipe handles, as with anonymous pipes.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "base/win32.h"
#include "exec/command_line.h"
#include "exec/env.h"
#include "exec/process.h"

namespace corvane::exec {

using base::Error;
using base::UniqueWinHandle;

namespace {

// The buffer asked for each output pipe: room for many chunks, so a busy
// command keeps writing while a chunk is on its way.
constexpr DWORD kPipeBytes = 1 << 20;

// The extensions tried for a program named without one when PATHEXT is not
// set: the system's own default.
constexpr std::wstring_view kDefaultPathExt = L".COM;.EXE;.BAT;.CMD";

// How many pipe names are tried before giving up: a name is taken only when
// another process created the same one first.
constexpr int kPipeNameTries = 8;

std::atomic<unsigned> gPipeSerial{0};

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    ::HeapFree(::GetProcessHeap(), 0, list);
  }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

std::wstring variable(const wchar_t* name) {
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

std::wstring fullPath(const std::wstring& path) {
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  const DWORD got = ::GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  if (got == 0 || got >= n) return path;
  out.resize(got);
  return out;
}

bool isFile(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The non-empty elements of a list such as Path, each without the double
// quotes that may surround it.
std::vector<std::wstring> splitList(std::wstring_view list) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(L';', start);
    if (end == std::wstring_view::npos) end = list.size();
    std::wstring item(list.substr(start, end - start));
    start = end + 1;
    item.erase(std::remove(item.begin(), item.end(), L'"'), item.end());
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

bool hasDirectoryPart(std::wstring_view name) {
  return name.find_first_of(L"\\/:") != std::wstring_view::npos;
}

bool hasExtension(std::wstring_view name) {
  const std::size_t dot = name.rfind(L'.');
  const std::size_t sep = name.find_last_of(L"\\/:");
  return dot != std::wstring_view::npos && (sep == std::wstring_view::npos || dot > sep);
}

// The file a program path stands for: the path itself when it has an
// extension and is a file, else the first of path plus each PATHEXT
// extension that is a file.
std::optional<std::wstring> programFile(const std::wstring& path,
                                        const std::vector<std::wstring>& exts) {
  if (hasExtension(path) && isFile(path)) return path;
  for (const std::wstring& ext : exts) {
    std::wstring candidate = path + ext;
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// The program's file: a bare name is looked up in the directories of the
// agent's Path (not the request's, and never the current directory unless
// Path names it); a path is taken from the agent's working directory,
// whatever directory the command runs in.
base::Result<std::wstring> resolveProgram(const std::string& program) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring name, base::widen(program));
  std::wstring pathExt = variable(L"PATHEXT");
  if (pathExt.empty()) pathExt = kDefaultPathExt;
  const std::vector<std::wstring> exts = splitList(pathExt);
  if (hasDirectoryPart(name)) {
    if (auto file = programFile(fullPath(name), exts)) return *file;
    return Error("program \"" + program + "\" not found");
  }
  for (const std::wstring& dir : splitList(variable(L"Path"))) {
    std::wstring prefix = dir;
    if (prefix.back() != L'\\' && prefix.back() != L'/') prefix.push_back(L'\\');
    if (auto file = programFile(fullPath(prefix + name), exts)) return *file;
  }
  return Error("program \"" + program + "\" not found on PATH");
}

struct Pipe {
  UniqueWinHandle read;   // the agent's end, overlapped
  UniqueWinHandle write;  // the command's end, inheritable
};

// A one-instance pipe under a name of this process that nobody else can
// join: the agent opens its client end at once, and the name is refused if
// another process made it first.
base::Result<Pipe> makePipe() {
  for (int attempt = 0; attempt < kPipeNameTries; ++attempt) {
    const std::wstring name = L"\\\\.\\pipe\\corvane-exec-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(gPipeSerial.fetch_add(1));
    HANDLE r = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBytes, kPipeBytes, 0, nullptr);
    if (r == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) continue;
      return base::windowsError("output pipe", err);
    }
    UniqueWinHandle read(r);
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE w = ::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &sa,
                             OPEN_EXISTING, 0, nullptr);
    if (w == INVALID_HANDLE_VALUE) return base::lastWindowsError("output pipe");
    return Pipe{std::move(read), UniqueWinHandle(w)};
  }
  return base::windowsError("output pipe", ERROR_PIPE_BUSY);
}

base::Result<UniqueWinHandle> openNull() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::lastWindowsError("open NUL");
  return UniqueWinHandle(h);
}

// The name of a UTF-16 entry; a leading "=" belongs to it.
std::wstring_view wideName(std::wstring_view entry) {
  const std::size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

// The command's environment block: every name once (the last entry of a
// name wins, names compared without case), sorted by name without case as
// Windows keeps its own blocks, each entry NUL-terminated, then one more
// NUL.
base::Result<std::wstring> environmentBlock(std::span<const std::string> env) {
  std::vector<std::wstring> entries;
  for (const std::string& e : mergeEnv(env)) {
    auto wide = base::widen(e);
    if (!wide) return Error::wrap("environment: ", wide.error());
    if (!wide->empty()) entries.push_back(std::move(*wide));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view na = wideName(a);
    const std::wstring_view nb = wideName(b);
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                  static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// None when it cannot be made or joined: the command then runs without one.
UniqueWinHandle jobFor(HANDLE process) { return base::joinNewJob(process); }

}  // namespace

struct Command::Impl {
  DWORD pid = 0;
  UniqueWinHandle process;
  UniqueWinHandle out, err;            // the agent's ends of the output pipes
  UniqueWinHandle outEvent, errEvent;  // one per stream: each has one reader at a time
  UniqueWinHandle stop;                // set by stopOutput, never reset
  std::mutex mu;                       // guards the four below
  UniqueWinHandle job;                 // none when it could not be made
  bool attached = false;               // the job is the unit killTree ends
  bool collected = false;
  std::uint32_t status = 0;
};

Command::Command(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Command::~Command() {
  bool collected = false;
  {
    std::lock_guard lock(impl_->mu);
    collected = impl_->collected;
  }
  if (!collected) {
    killTree(*this);
    [[maybe_unused]] const std::uint32_t st = wait();
  }
}

std::int64_t Command::pid() const { return impl_->pid; }

base::Result<std::size_t> Command::read(Output which, std::span<std::uint8_t> buf) {
  HANDLE h = which == Output::kStdout ? impl_->out.get() : impl_->err.get();
  HANDLE ev = which == Output::kStdout ? impl_->outEvent.get() : impl_->errEvent.get();
  HANDLE stop = impl_->stop.get();
  const auto len = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1U << 30));
  for (;;) {
    if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return Error(base::kCanceled);
    if (len == 0) return std::size_t{0};  // a read of nothing would complete at once, for ever
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD n = 0;
    BOOL done = ::ReadFile(h, buf.data(), len, nullptr, &ov);
    if (!done && ::GetLastError() == ERROR_IO_PENDING) {
      HANDLE waits[2] = {ev, stop};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(h, &ov);
      }
      done = TRUE;  // the result below says how it ended
    }
    if (done) done = ::GetOverlappedResult(h, &ov, &n, TRUE);
    if (!done) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) return Error(base::kEOF);
      if (e == ERROR_OPERATION_ABORTED) return Error(base::kCanceled);
      return base::windowsError("read", e);
    }
    // A cancelled read may still have brought bytes; a write of none by the
    // command completes a read with none, which is not the end.
    if (n > 0) return static_cast<std::size_t>(n);
  }
}

void Command::stopOutput() { ::SetEvent(impl_->stop.get()); }

void Command::waitExit() { ::WaitForSingleObject(impl_->process.get(), INFINITE); }

std::uint32_t Command::wait() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->collected) return impl_->status;
  }
  waitExit();
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) code = 0;
  std::lock_guard lock(impl_->mu);
  if (!impl_->collected) {
    impl_->collected = true;
    impl_->status = code;
  }
  return impl_->status;
}

base::Result<std::unique_ptr<Command>> startCommand(const CommandSpec& spec) {
  if (spec.argv.empty() || spec.argv.front().empty()) return Error("no program");
  CORVANE_ASSIGN_OR_RETURN(const std::wstring program, resolveProgram(spec.argv.front()));
  const std::string fail = "start " + base::narrow(program);

  // Everything the command gets is built before it is created.
  auto line = base::widen(windowsCommandLine(spec.argv));
  if (!line) return Error::wrap(fail + ": command line: ", line.error());
  std::wstring commandLine = std::move(*line);
  auto envBlock = environmentBlock(spec.env);
  if (!envBlock) return Error::wrap(fail + ": ", envBlock.error());
  std::wstring env = std::move(*envBlock);
  std::wstring cwd;
  if (!spec.cwd.empty()) {
    auto dir = base::widen(spec.cwd);
    if (!dir) return Error::wrap(fail + ": working directory: ", dir.error());
    cwd = std::move(*dir);
  }

  CORVANE_ASSIGN_OR_RETURN(UniqueWinHandle nul, openNull());
  CORVANE_ASSIGN_OR_RETURN(Pipe out, makePipe());
  CORVANE_ASSIGN_OR_RETURN(Pipe err, makePipe());
  auto impl = std::make_unique<Command::Impl>();
  impl->outEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->errEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->outEvent || !impl->errEvent || !impl->stop) return base::lastWindowsError("event");

  // The command inherits its three standard handles and nothing else, even
  // when another command is being created at the same time.
  HANDLE inherited[3] = {nul.get(), out.write.get(), err.write.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  AttributeList list(
      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size)));
  if (!list) return base::windowsError("attribute list", ERROR_NOT_ENOUGH_MEMORY);
  if (!::InitializeProcThreadAttributeList(list.get(), 1, 0, &size)) {
    const DWORD e = ::GetLastError();
    ::HeapFree(::GetProcessHeap(), 0, list.release());
    return base::windowsError("attribute list", e);
  }
  if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return base::lastWindowsError("handle list attribute");
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out.write.get();
  si.StartupInfo.hStdError = err.write.get();
  si.lpAttributeList = list.get();

  // Suspended until it is in its job. The command shares the agent's
  // console; an agent without one gives it a console without a window
  // rather than a window of its own.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                EXTENDED_STARTUPINFO_PRESENT;
  if (::GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                        env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi)) {
    return base::lastWindowsError(fail);
  }
  UniqueWinHandle thread(pi.hThread);
  impl->pid = pi.dwProcessId;
  impl->process.reset(pi.hProcess);
  impl->job = jobFor(pi.hProcess);
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD e = ::GetLastError();
    ::TerminateProcess(impl->process.get(), 1);
    return base::windowsError(fail + ": resume", e);
  }

  impl->out = std::move(out.read);
  impl->err = std::move(err.read);
  // The command's ends close here: the agent's reads end when the command
  // and whatever inherited them from it have closed theirs.
  return std::make_unique<Command>(std::move(impl));
}

void attachProcess(Command& cmd) {
  Command::Impl& c = cmd.impl();
  std::lock_guard lock(c.mu);
  c.attached = static_cast<bool>(c.job);
}

void releaseProcess(Command& cmd) {
  Command::Impl& c = cmd.impl();
  std::lock_guard lock(c.mu);
  c.attached = false;
  c.job.reset();
}

void terminateProcess(Command& cmd, std::chrono::milliseconds grace, bool force) {
  Command::Impl& c = cmd.impl();
  {
    std::lock_guard lock(c.mu);
    if (c.collected) return;
  }
  if (!force) {
    // Fails when the agent has no console or not the command's: that costs
    // the grace period and ends in the kill.
    (void)::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, c.pid);
    // The process handle tells its end directly, also for a command whose
    // own exit status happens to be the one that means "still running".
    const auto ms = std::max<std::chrono::milliseconds::rep>(grace.count(), 0);
    const DWORD wait = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    if (::WaitForSingleObject(c.process.get(), wait) == WAIT_OBJECT_0) return;
  }
  killTree(cmd);
}

void killTree(Command& cmd) {
  Command::Impl& c = cmd.impl();
  {
    std::lock_guard lock(c.mu);
    if (c.attached && c.job && ::TerminateJobObject(c.job.get(), 1)) return;
  }
  // The process handle stays open until the command is dropped, so its
  // identifier cannot name another process meanwhile.
  (void)::TerminateProcess(c.process.get(), 1);
}

bool processAlive(std::int64_t pid) {
  if (pid <= 0 || pid > static_cast<std::int64_t>(MAXDWORD)) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const UniqueWinHandle process(h);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return false;
  return code == STILL_ACTIVE;
}

bool isDirectory(const std::string& path) {
  if (path.empty()) return false;
  auto wide = base::widen(path);
  if (!wide) return false;
  // Opening with backup semantics opens a directory, and follows links and
  // junctions to what they name.
  HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const UniqueWinHandle dir(h);
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(dir.get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace corvane::exec
