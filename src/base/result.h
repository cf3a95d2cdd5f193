// Result<T, E>: a value or an error, the return type of every fallible
// operation below the binding layer. Errors are values; nothing throws.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// Wraps an error value so that Result's constructor can tell it from a T.
template <typename E>
struct Err {
  E error;
};
template <typename E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// Success marker for Result<void, E>.
struct Ok {};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename E2, typename = std::enable_if_t<std::is_convertible_v<E2, E>>>
  Result(Err<E2> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() : v_(std::in_place_index<0>) {}
  Result(Ok) : v_(std::in_place_index<0>) {}
  template <typename E2, typename = std::enable_if_t<std::is_convertible_v<E2, E>>>
  Result(Err<E2> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace base

// Early return of the error of an expression whose type is a Result.
#define BASE_TRY(expr)                                                         \
  do {                                                                         \
    auto&& _base_try_r = (expr);                                               \
    if (!_base_try_r.ok()) return ::base::err(std::move(_base_try_r).error()); \
  } while (0)

#define BASE_CONCAT_INNER(a, b) a##b
#define BASE_CONCAT(a, b) BASE_CONCAT_INNER(a, b)

// BASE_ASSIGN_OR_RETURN(auto x, expr): binds the value or returns the error.
#define BASE_ASSIGN_OR_RETURN(lhs, expr) \
  BASE_ASSIGN_OR_RETURN_IMPL(BASE_CONCAT(_base_r_, __LINE__), lhs, expr)
#define BASE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                                         \
  if (!tmp.ok()) return ::base::err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
