// Errors as values.
//
// An Error carries its text, an optional wrapped cause and, for sentinel
// errors, an identity that callers test with is(err, kSentinel) instead of
// comparing texts. Wrapping follows the "corrupt config: %w" form: the new
// text is the prefix followed by the cause's text, and the cause stays
// reachable for is() and isTimeout().
//
// Errors are cheap to copy (one shared pointer) and immutable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace corvane::base {

// The identity of a sentinel error. Define each one once, with static storage:
//   inline constexpr Sentinel kTruncatedStream{"truncated_stream"};
// Two sentinels with the same text are still different errors.
struct Sentinel {
  std::string_view text;
  bool timeout = false;  // the error means a time limit ran out
};

class Error {
 public:
  // The empty error: ok() is true. Result<T> never holds one.
  Error() = default;
  explicit Error(std::string text);
  // The sentinel error itself (is(e, s) holds).
  Error(const Sentinel& sentinel);  // NOLINT: implicit on purpose

  // "prefix" + cause.text(), with cause reachable through is().
  [[nodiscard]] static Error wrap(std::string_view prefix, const Error& cause);
  // A new sentinel occurrence with its own text, e.g. a time-out that says
  // which operation ran out of time, still recognised as the sentinel.
  [[nodiscard]] static Error withText(const Sentinel& sentinel, std::string text);

  [[nodiscard]] bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true: an error

  [[nodiscard]] const std::string& text() const;
  // The wrapped cause, or the empty error.
  [[nodiscard]] Error cause() const;
  // This error's own identity (not its causes'), or nullptr.
  [[nodiscard]] const Sentinel* sentinel() const;

 private:
  struct Rep {
    std::string text;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when err is the sentinel or wraps it at any depth.
[[nodiscard]] bool is(const Error& err, const Sentinel& sentinel);
// True when err or any error it wraps is a sentinel marked as a time-out.
[[nodiscard]] bool isTimeout(const Error& err);

// Sentinels shared by every package.
inline constexpr Sentinel kEOF{"EOF"};                          // clean end of input
inline constexpr Sentinel kUnexpectedEOF{"unexpected EOF"};     // end inside a unit
inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded", true};
inline constexpr Sentinel kClosed{"use of closed object"};

// File-system errors that callers tell apart; the error's text is the
// platform's ("link /a /b: File exists"), its identity one of these.
inline constexpr Sentinel kNotExist{"file does not exist"};
inline constexpr Sentinel kExist{"file already exists"};
inline constexpr Sentinel kPermission{"permission denied"};
// A directory was expected and something else is there.
inline constexpr Sentinel kNotDirectory{"not a directory"};

// The error of a failed C library or system call on path (errno value err):
// "<op> <path>: <strerror>" ("<op>: <strerror>" for an empty path),
// recognised as kNotExist, kExist (ENOTEMPTY included), kPermission or
// kNotDirectory where err says so.
[[nodiscard]] Error osError(std::string_view op, std::string_view path, int err);

}  // namespace corvane::base
