// The crash policy.
//
// Input from outside the process is never a reason to stop: whatever the
// relay, a peer, a controller or a local tool sends is handled with the
// protocol's own error answer and a log line, and the agent goes on serving
// everyone else. Parsers, decoders and every Handle() follow that rule.
//
// A broken internal invariant is different: the process's own state is no
// longer what the code was written for, and going on risks corrupting files
// or answering with wrong data. Such a check stops the process at once with a
// message on standard error naming the condition and its place:
//
//   CORVANE_CHECK(cond)    always on, also in release builds; for invariants
//                          whose failure would otherwise corrupt data or
//                          memory (a library that broke its contract, a
//                          state machine in an impossible state).
//   CORVANE_DCHECK(cond)   debug builds only (NDEBUG off); for expensive or
//                          purely diagnostic checks on hot paths.
//   fatal(message)         the always-on stop for a place the code can never
//                          reach, or an error a caller cannot handle (the
//                          system's random source failing).
//
// C library callbacks (ngtcp2, GnuTLS) are thin noexcept trampolines: they
// cast user_data and call a member; a failure there becomes the library's
// callback-failure code, and no exception ever crosses into C. An exception
// that escapes anyway meets noexcept and terminates: that is a bug, not input.
#pragma once

#include <string_view>

namespace corvane::base {

// Writes "fatal: <message> at <file>:<line>" to standard error in one write
// and aborts. Never returns; safe to call from any thread.
// The place defaults to the caller's (std::source_location is out of reach of
// clang 14 with this standard library, the builtins are not).
[[noreturn]] void fatal(std::string_view message, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE()) noexcept;

}  // namespace corvane::base

#define CORVANE_CHECK(cond)                                                   \
  do {                                                                        \
    if (!(cond)) [[unlikely]]                                                 \
      ::corvane::base::fatal("check failed: " #cond);                         \
  } while (false)

#ifdef NDEBUG
#define CORVANE_DCHECK(cond) \
  do {                       \
    (void)sizeof(!(cond));   \
  } while (false)
#else
#define CORVANE_DCHECK(cond) CORVANE_CHECK(cond)
#endif
