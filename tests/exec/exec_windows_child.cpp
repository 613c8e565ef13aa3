// Stands for a command in the Windows process tests. Its first argument
// says what to do:
//   args          writes every element of its argv, as the C run time split
//                 its command line, each followed by a NUL
//   env           writes its environment block's entries in their order,
//                 one a line
//   cwd           writes its working directory
//   io            reads its standard input to the end, then writes
//                 "out:<bytes read>" to standard output and "err" to
//                 standard error
//   flood <n>     writes n bytes to each output, in turns of 8 KiB, byte i
//                 of each being i % 251
//   exit <n>      exits with status n (decimal or 0x hexadecimal)
//   break <n>     exits with status n on a console break; writes "ready"
//                 once it listens, then waits
//   tree          ignores console breaks, starts "sleep" (which inherits its
//                 output handles), writes that process's id and waits
//   spawn         starts "sleep" as tree does, writes its id and exits 0
//   sleep         waits until it is killed
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                      0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

void put(DWORD which, std::string_view s) {
  HANDLE h = ::GetStdHandle(which);
  while (!s.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) || n == 0) return;
    s.remove_prefix(n);
  }
}

DWORD gBreakStatus = 0;

BOOL WINAPI exitOnBreak(DWORD event) {
  if (event != CTRL_BREAK_EVENT) return FALSE;
  ::ExitProcess(gBreakStatus);
}

BOOL WINAPI ignoreAll(DWORD) { return TRUE; }

// Starts this program again with "sleep"; it inherits the output handles.
DWORD startSleeper() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self, n) + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
    ::ExitProcess(10);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring_view mode = argv[1];
  if (mode == L"args") {
    for (int i = 0; i < argc; ++i) {
      put(STD_OUTPUT_HANDLE, utf8(argv[i]));
      put(STD_OUTPUT_HANDLE, std::string_view("\0", 1));
    }
    return 0;
  }
  if (mode == L"env") {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; p != nullptr && *p != L'\0';) {
      const std::wstring_view entry(p);
      put(STD_OUTPUT_HANDLE, utf8(entry) + "\n");
      p += entry.size() + 1;
    }
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t dir[MAX_PATH];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, dir);
    put(STD_OUTPUT_HANDLE, utf8(std::wstring_view(dir, n)));
    return 0;
  }
  if (mode == L"io") {
    char buf[4096];
    std::size_t total = 0;
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      total += n;
    }
    put(STD_OUTPUT_HANDLE, "out:" + std::to_string(total) + "\n");
    put(STD_ERROR_HANDLE, "err\n");
    return 0;
  }
  if (mode == L"flood" && argc == 3) {
    const std::size_t total = std::wcstoul(argv[2], nullptr, 10);
    std::string chunk;
    for (std::size_t done = 0; done < total; done += chunk.size()) {
      chunk.clear();
      for (std::size_t i = done; i < total && chunk.size() < 8192; ++i) {
        chunk.push_back(static_cast<char>(i % 251));
      }
      put(STD_OUTPUT_HANDLE, chunk);
      put(STD_ERROR_HANDLE, chunk);
    }
    return 0;
  }
  if (mode == L"exit" && argc == 3) {
    ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
  }
  if (mode == L"break" && argc == 3) {
    gBreakStatus = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 0));
    ::SetConsoleCtrlHandler(exitOnBreak, TRUE);
    put(STD_OUTPUT_HANDLE, "ready\n");
    ::Sleep(INFINITE);
  }
  if (mode == L"tree" || mode == L"spawn") {
    ::SetConsoleCtrlHandler(ignoreAll, TRUE);
    put(STD_OUTPUT_HANDLE, std::to_string(startSleeper()) + "\n");
    if (mode == L"spawn") return 0;
    ::Sleep(INFINITE);
  }
  if (mode == L"sleep") ::Sleep(INFINITE);
  return 2;
}
