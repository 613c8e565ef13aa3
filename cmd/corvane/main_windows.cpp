// The arguments come as UTF-16: the narrow ones are in the system's code
// page, which cannot carry every file name a copy may name.
#include <string>
#include <vector>

#include "base/win32.h"
#include "cli.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(corvane::base::narrow(argv[i]));
  return corvane::cli::run(args);
}
