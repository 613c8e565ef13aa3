#include <unistd.h>

#include "base/handle.h"

namespace corvane::base {

void FdTraits::free(int fd) { ::close(fd); }

}  // namespace corvane::base
