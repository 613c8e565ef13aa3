// The process's heap, for a long-running program that should hold little
// memory while idle.
#pragma once

namespace corvane::base {

// Sets the allocator up for a small resident set: few per-thread heaps, so
// that memory freed by short-lived worker threads is reused rather than
// kept per thread. Call once at program start, before threads are made.
void tuneAllocator();

// Hands memory the allocator holds but does not use back to the system
// (after a transfer, the buffers it freed). Cheap when there is nothing to
// return; any thread.
void releaseFreeMemory();

}  // namespace corvane::base
