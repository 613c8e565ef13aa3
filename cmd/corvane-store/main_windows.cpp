// The arguments come as UTF-16: the narrow ones are in the system's code
// page, which cannot carry every path a store may have.
#include <string>
#include <vector>

#include "base/win32.h"
#include "tool.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(corvane::base::narrow(argv[i]));
  return corvane::storetool::run(args);
}
