// Owners for C handles.
//
// Value handles (file descriptors, process ids, Windows HANDLEs) go through
// ScopedHandle with a traits type {invalid(), free(h)}; pointer handles
// (gnutls_session_t, ngtcp2_conn*) through std::unique_ptr with a deleter
// alias declared next to their use. Every handle the agent opens is owned by
// one of these from the moment it exists.
#pragma once

#include <cstdint>
#include <utility>

namespace corvane::base {

template <class Traits>
class ScopedHandle {
 public:
  using Handle = decltype(Traits::invalid());

  ScopedHandle() = default;
  explicit ScopedHandle(Handle h) : h_(h) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(ScopedHandle&& o) noexcept : h_(o.release()) {}
  ScopedHandle& operator=(ScopedHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  [[nodiscard]] Handle get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != Traits::invalid(); }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] Handle release() { return std::exchange(h_, Traits::invalid()); }
  // Closes the current handle (if any) and owns h instead.
  void reset(Handle h = Traits::invalid()) {
    Handle old = std::exchange(h_, h);
    if (old != Traits::invalid()) Traits::free(old);
  }

 private:
  Handle h_ = Traits::invalid();
};

// An operating-system handle kept in one pointer-sized word: a descriptor on
// POSIX, a HANDLE on Windows. Classes shared by both platforms hold this, so
// that their layout is the same everywhere; the platform file converts it.
// -1 is no handle on both (INVALID_HANDLE_VALUE on Windows); a Windows call
// that reports failure as NULL is checked before its result is wrapped.
using NativeHandle = std::intptr_t;
struct NativeHandleTraits {
  static constexpr NativeHandle invalid() { return -1; }
  static void free(NativeHandle h);  // close(2) or CloseHandle
};
using UniqueNativeHandle = ScopedHandle<NativeHandleTraits>;

#if !defined(_WIN32)
struct FdTraits {
  static constexpr int invalid() { return -1; }
  static void free(int fd);  // close(2); EINTR is not retried (the fd is gone)
};
using UniqueFd = ScopedHandle<FdTraits>;
#endif

}  // namespace corvane::base
