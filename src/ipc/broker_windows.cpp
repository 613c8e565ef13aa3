// The local endpoint on Windows: a byte-mode named pipe whose security
// descriptor admits the agent's own user alone.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/win32.h"
#include "ipc/endpoint.h"

namespace corvane::ipc {

namespace {

using base::Error;
using base::Result;
using base::Status;

// The pipe's buffers each way: a request line travels in a few of them.
constexpr DWORD kPipeBuffer = 65536;
// How long a tool waits for a free pipe instance before trying again.
constexpr DWORD kBusyWaitMs = 5000;
// Tries of a tool when every instance stays busy.
constexpr int kDialTries = 4;

constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

HANDLE handleOf(const base::UniqueNativeHandle& h) { return reinterpret_cast<HANDLE>(h.get()); }

base::UniqueNativeHandle own(HANDLE h) {
  if (h == nullptr) return base::UniqueNativeHandle();
  return base::UniqueNativeHandle(reinterpret_cast<base::NativeHandle>(h));
}

base::UniqueNativeHandle newEvent() { return own(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// The text form of the user SID of this process's token.
Result<std::wstring> currentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Error::wrap("cannot read the current process token: ",
                       base::lastWindowsError("OpenProcessToken"));
  }
  const base::UniqueNativeHandle token = own(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) {
    return Error::wrap("cannot read the current process token: ",
                       base::lastWindowsError("GetTokenInformation"));
  }
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[size]);
  if (!::GetTokenInformation(raw, TokenUser, buf.get(), size, &size)) {
    return Error::wrap("cannot read the current process token: ",
                       base::lastWindowsError("GetTokenInformation"));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.get());
  LPWSTR text = nullptr;
  if (user->User.Sid == nullptr || !::ConvertSidToStringSidW(user->User.Sid, &text)) {
    return Error("current process token has no usable SID");
  }
  const std::unique_ptr<void, LocalFreeDeleter> hold(text);
  std::wstring sid(text);
  if (sid.empty()) return Error("current process token has no usable SID");
  return sid;
}

// A protected access list with one entry: everything for the agent's user,
// nothing for anyone else.
Result<std::wstring> ownerOnlySddl() {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring sid, currentUserSid());
  return L"D:P(A;;GA;;;" + sid + L")";
}

Error inUse(const std::string& path) {
  return Error::withText(kEndpointInUse, std::string(kEndpointInUse.text) + ": " + path);
}

// Milliseconds until deadline for a wait; INFINITE without one.
DWORD waitMillis(std::optional<Conn::Clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Conn::Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<std::int64_t>(left.count(), INFINITE - 1));
}

class PipeConn final : public Conn {
 public:
  PipeConn(base::UniqueNativeHandle pipe, base::UniqueNativeHandle closeEvent,
           base::UniqueNativeHandle readEvent, base::UniqueNativeHandle writeEvent)
      : pipe_(std::move(pipe)),
        closed_(std::move(closeEvent)),
        readEvent_(std::move(readEvent)),
        writeEvent_(std::move(writeEvent)) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), kPipeBuffer));
    CORVANE_ASSIGN_OR_RETURN(const DWORD n, transfer(true, buf.data(), want));
    if (n == 0) return Error(base::kEOF);
    return static_cast<std::size_t>(n);
  }

  Status write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), kPipeBuffer));
      CORVANE_ASSIGN_OR_RETURN(const DWORD n,
                               transfer(false, const_cast<std::uint8_t*>(data.data()), chunk));
      data = data.subspan(n);
    }
    return base::ok();
  }

  void setDeadline(Clock::time_point deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }

  void close() override {
    if (closing_.exchange(true)) return;
    ::SetEvent(handleOf(closed_));
    ::CancelIoEx(handleOf(pipe_), nullptr);
  }

  // A pipe has no half-close: the peer learns of the end when the
  // connection closes.
  void closeWrite() override {}

 private:
  // One overlapped read or write, bounded by the deadline and close().
  Result<DWORD> transfer(bool reading, std::uint8_t* data, DWORD size) {
    if (closing_.load()) return Error(base::kClosed);
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard lock(mu_);
      deadline = deadline_;
    }
    const HANDLE event = handleOf(reading ? readEvent_ : writeEvent_);
    ::ResetEvent(event);
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD n = 0;
    const BOOL done = reading ? ::ReadFile(handleOf(pipe_), data, size, nullptr, &ov)
                              : ::WriteFile(handleOf(pipe_), data, size, nullptr, &ov);
    if (!done) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA) {
        return reading ? Result<DWORD>(Error(base::kEOF))
                       : Result<DWORD>(base::windowsError("write", err));
      }
      if (err != ERROR_IO_PENDING) return base::windowsError(reading ? "read" : "write", err);
      const HANDLE waits[2] = {event, handleOf(closed_)};
      const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, waitMillis(deadline));
      if (r != WAIT_OBJECT_0) {
        ::CancelIoEx(handleOf(pipe_), &ov);
        ::GetOverlappedResult(handleOf(pipe_), &ov, &n, TRUE);
        if (r == WAIT_TIMEOUT) return Error(kConnDeadline);
        return Error(base::kClosed);
      }
    }
    if (!::GetOverlappedResult(handleOf(pipe_), &ov, &n, TRUE)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
        return reading ? Result<DWORD>(Error(base::kEOF))
                       : Result<DWORD>(base::windowsError("write", err));
      }
      if (err == ERROR_OPERATION_ABORTED) return Error(base::kClosed);
      return base::windowsError(reading ? "read" : "write", err);
    }
    return n;
  }

  base::UniqueNativeHandle pipe_;
  base::UniqueNativeHandle closed_;
  base::UniqueNativeHandle readEvent_;
  base::UniqueNativeHandle writeEvent_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> deadline_;  // guarded by mu_
};

Result<std::unique_ptr<Conn>> makeConn(base::UniqueNativeHandle pipe) {
  auto closeEvent = newEvent();
  auto readEvent = newEvent();
  auto writeEvent = newEvent();
  if (!closeEvent || !readEvent || !writeEvent) return base::lastWindowsError("CreateEvent");
  return std::unique_ptr<Conn>(new PipeConn(std::move(pipe), std::move(closeEvent),
                                            std::move(readEvent), std::move(writeEvent)));
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring name, std::string path, std::unique_ptr<void, LocalFreeDeleter> sd,
               base::UniqueNativeHandle closeEvent, base::UniqueNativeHandle connectEvent)
      : name_(std::move(name)),
        path_(std::move(path)),
        sd_(std::move(sd)),
        closed_(std::move(closeEvent)),
        connectEvent_(std::move(connectEvent)) {}

  // Takes the name with the first instance. Another process that holds it
  // (an instance exists, or its access list keeps us out) makes this fail
  // with access denied or all instances busy.
  Status open() {
    // A listener already serving the name answers here. The first-instance
    // flag below is what settles a race between two agents starting at
    // once; this look first also covers hosts that ignore that flag.
    if (::WaitNamedPipeW(name_.c_str(), 1)) return inUse(path_);
    if (const DWORD err = ::GetLastError(); err == ERROR_SEM_TIMEOUT || err == ERROR_PIPE_BUSY) {
      return inUse(path_);
    }
    next_ = createInstance(true);
    if (next_) return base::ok();
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) return inUse(path_);
    return base::windowsError("CreateNamedPipe " + path_, err);
  }

  ~PipeListener() override { close(); }

  Result<std::unique_ptr<Conn>> accept() override {
    for (;;) {
      if (closing_.load()) return Error(base::kClosed);
      if (!next_) {
        next_ = createInstance(false);
        if (!next_) return base::lastWindowsError("CreateNamedPipe " + path_);
      }
      ::ResetEvent(handleOf(connectEvent_));
      OVERLAPPED ov{};
      ov.hEvent = handleOf(connectEvent_);
      bool connected = ::ConnectNamedPipe(handleOf(next_), &ov) != 0;
      if (!connected) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (err == ERROR_IO_PENDING) {
          const HANDLE waits[2] = {handleOf(connectEvent_), handleOf(closed_)};
          const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          DWORD ignored = 0;
          if (r != WAIT_OBJECT_0) {
            ::CancelIoEx(handleOf(next_), &ov);
            ::GetOverlappedResult(handleOf(next_), &ov, &ignored, TRUE);
            return Error(base::kClosed);
          }
          if (::GetOverlappedResult(handleOf(next_), &ov, &ignored, TRUE)) {
            connected = true;
          } else {
            // The client went away before it was served; the instance is
            // of no further use.
            next_.reset();
            continue;
          }
        } else if (err == ERROR_NO_DATA) {
          next_.reset();  // connected and gone already
          continue;
        } else {
          return base::windowsError("ConnectNamedPipe " + path_, err);
        }
      }
      base::UniqueNativeHandle served = std::move(next_);
      // The name stays ours while this connection lives; the next instance
      // is made on the next accept.
      return makeConn(std::move(served));
    }
  }

  void close() override {
    if (closing_.exchange(true)) return;
    ::SetEvent(handleOf(closed_));
  }

  base::UniqueNativeHandle createInstance(bool first) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd_.get();
    sa.bInheritHandle = FALSE;
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    const HANDLE h = ::CreateNamedPipeW(
        name_.c_str(), openMode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) return base::UniqueNativeHandle();
    return own(h);
  }

 private:
  const std::wstring name_;
  const std::string path_;
  const std::unique_ptr<void, LocalFreeDeleter> sd_;
  base::UniqueNativeHandle next_;  // used by the accepting thread only
  base::UniqueNativeHandle closed_;
  base::UniqueNativeHandle connectEvent_;
  std::atomic<bool> closing_{false};
};

}  // namespace

Result<std::unique_ptr<Listener>> listen(const std::string& path, const Credentials&) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring name, base::widen(path));
  std::wstring lowered = name;
  for (wchar_t& c : lowered) c = static_cast<wchar_t>(std::towlower(c));
  if (lowered.size() < kPipePrefix.size() || !lowered.starts_with(kPipePrefix)) {
    return Error("named pipe path must start with \\\\.\\pipe\\ : " + path);
  }
  CORVANE_ASSIGN_OR_RETURN(const std::wstring sddl, ownerOnlySddl());
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw,
                                                              nullptr)) {
    return base::lastWindowsError("ConvertStringSecurityDescriptorToSecurityDescriptor");
  }
  std::unique_ptr<void, LocalFreeDeleter> sd(raw);
  auto closeEvent = newEvent();
  auto connectEvent = newEvent();
  if (!closeEvent || !connectEvent) return base::lastWindowsError("CreateEvent");
  auto ln = std::make_unique<PipeListener>(name, path, std::move(sd), std::move(closeEvent),
                                           std::move(connectEvent));
  CORVANE_RETURN_IF_ERROR(ln->open());
  return std::unique_ptr<Listener>(std::move(ln));
}

Result<std::unique_ptr<Conn>> dial(const std::string& path) {
  CORVANE_ASSIGN_OR_RETURN(const std::wstring name, base::widen(path));
  for (int attempt = 0;; ++attempt) {
    const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                       SECURITY_IDENTIFICATION,
                                   nullptr);
    if (h != INVALID_HANDLE_VALUE) return makeConn(own(h));
    const DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY || attempt + 1 >= kDialTries) {
      return base::windowsOsError("open", path, err);
    }
    // Every instance is taken: the agent makes a new one on its next accept.
    ::WaitNamedPipeW(name.c_str(), kBusyWaitMs);
  }
}

}  // namespace corvane::ipc
