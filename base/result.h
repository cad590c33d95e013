/*
 * Holds either a value or an error and keeps the two apart even when both have the same type. A
 * function returns a plain value for success or the wrapper made by fail() for failure, and the
 * constructors turn either into a Result. Callers check ok() before they take the value or the
 * error, since the accessors only assert the side. The void form stores nothing but an optional
 * error.
 */
#pragma once
// Value-or-error returns. Failures travel as values; nothing throws across a
// library boundary. [[nodiscard]] makes a dropped result a compile error
// (warnings are errors).

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvek {

template <class E>
struct Unexpected {
  E error;
};

// `return fail(err);` from a function returning Result<T, E>.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Accepts whatever T can be built from, such as a string literal for a std::string. The
  // exclusions leave a T to the constructor above and a Result to the copy and move constructors.
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  // Selects the alternative by index, not by type, so Result<std::string, std::string> still knows
  // a failure from a value.
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Moving the value out leaves the variant's index alone, so ok() stays true on the emptied
  // Result.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Ok) {}
  template <class G>
  Result(Unexpected<G> u) : err_(E(std::move(u.error))) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(err_); return *err_; }
  const E& error() const& { assert(err_); return *err_; }
  E&& error() && { assert(err_); return std::move(*err_); }

 private:
  // Empty means success, which is why a default-constructed Result<void, E> is a success.
  std::optional<E> err_;
};

template <class E = std::string>
using Status = Result<void, E>;

}  // namespace orvek
