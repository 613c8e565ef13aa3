// The path of the running executable, from the operating system.
#pragma once

#include <string>

#include "base/result.h"

namespace corvane::buildinfo {

[[nodiscard]] base::Result<std::string> executablePath();

}  // namespace corvane::buildinfo
