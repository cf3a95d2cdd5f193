// JsonDoc: an owned JSON document, the payload of a `Json` value. Numbers keep
// the reader's three categories (unsigned integer, negative integer, float);
// object members keep their document order. Copying copies the whole tree.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace db_engine {

class JsonDoc {
 public:
  enum class Kind : uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  using Array = std::vector<JsonDoc>;
  using Member = std::pair<std::string, JsonDoc>;
  using Object = std::vector<Member>;

  JsonDoc() = default;  // null
  static JsonDoc null() { return JsonDoc(); }
  static JsonDoc boolean(bool b) { return JsonDoc(std::in_place_index<1>, b); }
  static JsonDoc unsigned_int(uint64_t u) { return JsonDoc(std::in_place_index<2>, u); }
  // A negative integer (n < 0); a non-negative n is stored as unsigned.
  static JsonDoc signed_int(int64_t n) {
    return n < 0 ? JsonDoc(std::in_place_index<3>, n) : unsigned_int(uint64_t(n));
  }
  static JsonDoc number(double d) { return JsonDoc(std::in_place_index<4>, d); }
  static JsonDoc string(std::string s) { return JsonDoc(std::in_place_index<5>, std::move(s)); }
  static JsonDoc array(Array a = {}) { return JsonDoc(std::in_place_index<6>, std::move(a)); }
  static JsonDoc object(Object o = {}) { return JsonDoc(std::in_place_index<7>, std::move(o)); }

  Kind kind() const { return Kind(v_.index()); }
  bool as_bool() const { return std::get<1>(v_); }
  uint64_t as_unsigned() const { return std::get<2>(v_); }
  int64_t as_negative() const { return std::get<3>(v_); }
  double as_float() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  // Nesting depth in arrays and objects: 0 for a scalar, 1 for `[]` or `[1]`.
  int depth() const;

  // Deep structural equality: object members by key regardless of order,
  // arrays element by element, numbers only within the same category
  // (floats by IEEE comparison).
  friend bool operator==(const JsonDoc& a, const JsonDoc& b);

  // A total order used by value ordering: kinds rank null < bool < number <
  // string < array < object; numbers compare numerically across categories
  // (NaN last), arrays lexicographically, objects by their members sorted by
  // key. Returns -1, 0 or 1.
  friend int json_compare(const JsonDoc& a, const JsonDoc& b);

 private:
  template <size_t I, typename T>
  JsonDoc(std::in_place_index_t<I> i, T&& t) : v_(i, std::forward<T>(t)) {}
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object> v_{
      nullptr};
};

int json_compare(const JsonDoc& a, const JsonDoc& b);

}  // namespace db_engine
