#include <string>
#include <vector>

#include "app.h"
#include "base/memory.h"

int main(int argc, char** argv) {
  corvane::base::tuneAllocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::cmd::run(args);
}
