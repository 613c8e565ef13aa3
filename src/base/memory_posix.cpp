#include <malloc.h>

#include "base/memory.h"

// Under a sanitizer, its allocator stands in for the C library's, whose
// heaps then hold nothing to return. The library also sets them up on
// first use without a lock: two threads trimming them first at the same
// moment (two endpoints of one test process) read them half made.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_SANITIZER_HEAP 1
#endif
#endif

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
#if defined(__GLIBC__) && !defined(CORVANE_SANITIZER_HEAP)
  (void)::malloc_trim(0);
#endif
}

}  // namespace corvane::base
