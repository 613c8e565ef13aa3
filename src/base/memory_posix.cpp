#include <malloc.h>

#include "base/memory.h"

namespace corvane::base {

void tuneAllocator() {
#ifdef __GLIBC__
  // Two heaps are enough for the agent's handful of busy threads; the
  // default (eight per core) keeps each thread's freed memory apart.
  (void)::mallopt(M_ARENA_MAX, 2);
#endif
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

}  // namespace corvane::base
