#pragma once
// Result<T, E>: the value of an operation that can fail, carried as a value rather than an
// exception. Every fallible operation that crosses a module boundary returns one.
//
// A Result holds exactly one of a T (success) or an E (failure). T and E may be the same type;
// the failure side is then built with `Err`. Result<void, E> carries only the failure side.
// Not thread-safe beyond the guarantees of the types it holds.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace drovelith {

// Wraps a failure so that it converts to any Result with a matching error type.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}                   // NOLINT: implicit by design
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}             // NOLINT
  // The value built in place from `args`, so that a function can fill it and return it by name
  // without moving it.
  template <class... A>
  explicit Result(std::in_place_t, A&&... args) : v_(std::in_place_index<0>, std::forward<A>(args)...) {}
  template <class U, std::enable_if_t<std::is_constructible_v<E, U&&>, int> = 0>
  Result(Err<U>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  template <class U, std::enable_if_t<std::is_constructible_v<E, const U&>, int> = 0>
  Result(const Err<U>& e) : v_(std::in_place_index<1>, e.error) {}        // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // REQUIRES: ok()
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok()
  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class U, std::enable_if_t<std::is_constructible_v<E, U&&>, int> = 0>
  Result(Err<U>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  template <class U, std::enable_if_t<std::is_constructible_v<E, const U&>, int> = 0>
  Result(const Err<U>& e) : v_(std::in_place_index<1>, e.error) {}        // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace drovelith
