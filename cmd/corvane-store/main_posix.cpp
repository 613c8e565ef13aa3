#include <string>
#include <vector>

#include "tool.h"

int main(int argc, char** argv) {
  return corvane::storetool::run(std::vector<std::string>(argv + 1, argv + argc));
}
