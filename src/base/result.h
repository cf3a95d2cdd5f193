// Result<T, E>: a value or an error, the return type of every fallible
// operation below the binding layer. Errors are values; nothing throws.
#pragma once

#include <cassert>
#include <cstddef>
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

namespace result_detail {

// What both forms of Result share: the variant (alternative 0 on success,
// 1 for the error), the test and the error's accessors.
template <typename V, typename E>
class Storage {
 public:
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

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

 protected:
  template <size_t I, typename... A>
  explicit Storage(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  std::variant<V, E> v_;
};

}  // namespace result_detail

template <typename T, typename E>
class [[nodiscard]] Result : public result_detail::Storage<T, E> {
  using Base = result_detail::Storage<T, E>;

 public:
  Result(T value) : Base(std::in_place_index<0>, std::move(value)) {}
  template <typename E2, typename = std::enable_if_t<std::is_convertible_v<E2, E>>>
  Result(Err<E2> e) : Base(std::in_place_index<1>, std::move(e.error)) {}

  T& value() & {
    assert(this->ok());
    return std::get<0>(this->v_);
  }
  const T& value() const& {
    assert(this->ok());
    return std::get<0>(this->v_);
  }
  T&& value() && {
    assert(this->ok());
    return std::get<0>(std::move(this->v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
};

// Result<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> : public result_detail::Storage<std::monostate, E> {
  using Base = result_detail::Storage<std::monostate, E>;

 public:
  Result() : Base(std::in_place_index<0>) {}
  Result(Ok) : Base(std::in_place_index<0>) {}
  template <typename E2, typename = std::enable_if_t<std::is_convertible_v<E2, E>>>
  Result(Err<E2> e) : Base(std::in_place_index<1>, std::move(e.error)) {}

  void value() const { assert(this->ok()); }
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
