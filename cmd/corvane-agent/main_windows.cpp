// The arguments come as UTF-16: the narrow ones are in the system's code
// page, which cannot carry every path (a -config or -file-root under a
// profile such as C:\Users\Jürgen).
#include <string>
#include <vector>

#include "app.h"
#include "base/memory.h"
#include "base/win32.h"

int wmain(int argc, wchar_t** argv) {
  corvane::base::tuneAllocator();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(corvane::base::narrow(argv[i]));
  return corvane::cmd::run(args);
}
