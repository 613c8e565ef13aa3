#include <unistd.h>

#include "base/handle.h"

namespace corvane::base {

void FdTraits::free(int fd) { ::close(fd); }

void NativeHandleTraits::free(NativeHandle h) { ::close(static_cast<int>(h)); }

}  // namespace corvane::base
