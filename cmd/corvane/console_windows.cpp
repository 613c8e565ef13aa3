#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "console.h"

namespace corvane::cli {

namespace {

void writeAll(DWORD which, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace

bool stderrIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void binaryStdout() { [[maybe_unused]] const int old = ::_setmode(::_fileno(stdout), _O_BINARY); }

bool startsWithDrive(std::string_view arg) {
  return arg.size() >= 3 && ((arg[0] >= 'A' && arg[0] <= 'Z') || (arg[0] >= 'a' && arg[0] <= 'z')) &&
         arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
}

void writeOut(std::string_view bytes) { writeAll(STD_OUTPUT_HANDLE, bytes); }
void writeErr(std::string_view bytes) { writeAll(STD_ERROR_HANDLE, bytes); }

}  // namespace corvane::cli
