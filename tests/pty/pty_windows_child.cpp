// Stands for a process a shell starts: writes its process id to the file
// named by its argument (through a temporary name, so the file is whole
// once it exists) and waits until it is killed.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const std::wstring path = argv[1];
  const std::wstring tmp = path + L".tmp";
  HANDLE f = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  const std::string pid = std::to_string(::GetCurrentProcessId());
  DWORD n = 0;
  ::WriteFile(f, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
  ::CloseHandle(f);
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  ::Sleep(INFINITE);
  return 0;
}
