// Result<T>: a value or an Error, with the surface of std::expected.
//
// Our own type because clang 14 (the fuzzing compiler) cannot compile
// libstdc++ 12's <expected>. Construct from a T for success or from an Error
// for failure:
//   Result<int> parse(std::string_view s) {
//     if (s.empty()) return Error("empty");
//     return 42;
//   }
// Reading value() of a failed result is a broken invariant and aborts.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "base/check.h"
#include "base/error.h"

namespace corvane::base {

// value() of a failed Result is a bug of the caller, never input: stop.
[[noreturn]] inline void resultAbort(const Error& err) {
  fatal("value() of a failed Result: " + err.text());
}

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> is meaningless");

 public:
  using value_type = T;
  using error_type = Error;

  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U&&> &&
             !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Sentinel> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}         // NOLINT
  Result(const Sentinel& s) : v_(std::in_place_index<1>, Error(s)) {}       // NOLINT

  [[nodiscard]] bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  [[nodiscard]] T& value() & {
    check();
    return std::get<0>(v_);
  }
  [[nodiscard]] const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  [[nodiscard]] T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  [[nodiscard]] T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }
  // Moves the value out; the form that works for move-only T.
  template <class U>
  [[nodiscard]] T value_or(U&& fallback) && {
    return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(fallback));
  }

  // The error; the empty Error when this holds a value.
  [[nodiscard]] Error error() const { return has_value() ? Error() : std::get<1>(v_); }

 private:
  void check() const {
    if (!has_value()) resultAbort(std::get<1>(v_));
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  using error_type = Error;

  Result() = default;
  Result(Error err) : err_(std::move(err)) {}             // NOLINT
  Result(const Sentinel& s) : err_(s) {}                   // NOLINT

  [[nodiscard]] bool has_value() const { return err_.ok(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) resultAbort(err_);
  }
  [[nodiscard]] Error error() const { return err_; }

 private:
  Error err_;
};

using Status = Result<void>;

// Success of a Result<void>, for symmetry at call sites: `return ok();`.
inline Status ok() { return {}; }

}  // namespace corvane::base

// Returns the error of a Result-returning expression from the enclosing
// function (which must return a Result of any type). The expression may be an
// lvalue; it is bound by reference, not copied (a Result of a move-only type
// cannot be copied).
#define CORVANE_RETURN_IF_ERROR(expr)                   \
  do {                                                  \
    if (auto&& corvane_r_ = (expr); !corvane_r_) {      \
      return corvane_r_.error();                        \
    }                                                   \
  } while (0)

// Declares `lhs` from the value of a Result-returning expression, or returns
// its error: CORVANE_ASSIGN_OR_RETURN(auto cfg, config::Load(path));
#define CORVANE_CONCAT_INNER_(a, b) a##b
#define CORVANE_CONCAT_(a, b) CORVANE_CONCAT_INNER_(a, b)
#define CORVANE_ASSIGN_OR_RETURN(lhs, expr) \
  CORVANE_ASSIGN_OR_RETURN_IMPL_(CORVANE_CONCAT_(corvane_r_, __LINE__), lhs, expr)
#define CORVANE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                   \
  if (!tmp) return tmp.error();                        \
  lhs = std::move(tmp).value()
