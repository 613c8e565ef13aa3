#include <malloc.h>

#include "base/memory.h"

namespace corvane::base {

void tuneAllocator() {
#ifdef __GLIBC__
  // Two heaps are enough for the agent's handful of busy threads; the
  // default (eight per core) keeps each thread's freed memory apart.
  (void)::mallopt(M_ARENA_MAX, 2);
  // Transfer buffers of 128 KiB and more get pages of their own that go
  // back to the system when freed. A fixed threshold also stops the
  // allocator from raising it after each such free, which would move the
  // next large buffers into the heaps, where they stay resident.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

}  // namespace corvane::base
