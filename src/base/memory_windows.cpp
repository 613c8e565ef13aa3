// The Windows heap returns freed pages by itself and has no per-thread
// arenas to limit: both calls have nothing to do.
#include "base/memory.h"

namespace corvane::base {

void tuneAllocator() {}

void releaseFreeMemory() {}

}  // namespace corvane::base
