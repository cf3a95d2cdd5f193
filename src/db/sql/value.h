// Value and DataType: the SQL datum (twelve alternatives) and column type
// (eleven), with coercion to a column type, a total order, equality and the
// debug text used inside error messages.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "db/common/db_error.h"
#include "db/sql/json_doc.h"

namespace db_engine {

enum class DataType : uint8_t {
  Boolean,
  SmallInt,
  Integer,
  BigInt,
  Real,
  Double,
  Text,
  Blob,
  Date,
  Timestamp,
  Json,
};
inline constexpr int kDataTypeCount = 11;

// The alternative held by a Value; the index of its storage variant.
enum class ValueKind : uint8_t {
  Null,
  Boolean,
  SmallInt,
  Integer,
  BigInt,
  Real,
  Double,
  Text,
  Blob,
  Date,
  Timestamp,
  Json,
};
inline constexpr int kValueKindCount = 12;

class Value {
 public:
  // Storage index == ValueKind. Text and Date share std::string, BigInt and
  // Timestamp share int64_t; they are told apart by index only.
  using Storage = std::variant<std::monostate, bool, int16_t, int32_t, int64_t, float, double,
                               std::string, base::Bytes, std::string, int64_t, JsonDoc>;

  Value() = default;  // Null
  static Value Null() { return Value(); }
  static Value Boolean(bool b) { return Value(std::in_place_index<1>, b); }
  static Value SmallInt(int16_t n) { return Value(std::in_place_index<2>, n); }
  static Value Integer(int32_t n) { return Value(std::in_place_index<3>, n); }
  static Value BigInt(int64_t n) { return Value(std::in_place_index<4>, n); }
  static Value Real(float f) { return Value(std::in_place_index<5>, f); }
  static Value Double(double d) { return Value(std::in_place_index<6>, d); }
  static Value Text(std::string s) { return Value(std::in_place_index<7>, std::move(s)); }
  static Value Blob(base::Bytes b) { return Value(std::in_place_index<8>, std::move(b)); }
  static Value Date(std::string s) { return Value(std::in_place_index<9>, std::move(s)); }
  static Value Timestamp(int64_t n) { return Value(std::in_place_index<10>, n); }
  static Value Json(JsonDoc d) { return Value(std::in_place_index<11>, std::move(d)); }

  ValueKind kind() const { return ValueKind(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  // SmallInt, Integer, BigInt, Timestamp.
  bool is_integer_kind() const;
  // SmallInt, Integer, BigInt, Real, Double (not Timestamp).
  bool is_numeric_kind() const;
  // The number of an integer kind widened to 64 bits; nullopt otherwise.
  std::optional<int64_t> integer_value() const;

  // Accessors: valid only for the matching kind.
  bool as_bool() const { return std::get<1>(v_); }
  int16_t as_small_int() const { return std::get<2>(v_); }
  int32_t as_integer() const { return std::get<3>(v_); }
  int64_t as_big_int() const { return std::get<4>(v_); }
  float as_real() const { return std::get<5>(v_); }
  double as_double() const { return std::get<6>(v_); }
  const std::string& as_text() const { return std::get<7>(v_); }
  const base::Bytes& as_blob() const { return std::get<8>(v_); }
  const std::string& as_date() const { return std::get<9>(v_); }
  int64_t as_timestamp() const { return std::get<10>(v_); }
  const JsonDoc& as_json() const { return std::get<11>(v_); }
  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // Same kind and equal payload: floats by IEEE comparison (NaN equals
  // nothing), Json deeply; Integer 1 and BigInt 1 differ.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <size_t I, typename T>
  Value(std::in_place_index_t<I> i, T&& t) : v_(i, std::forward<T>(t)) {}
  Storage v_;
};

using Row = std::vector<Value>;

// The type a value of this kind belongs to; nullopt for Null.
std::optional<DataType> data_type_of(ValueKind k);
// The alternative's name: "Null", "Boolean", ... "Json".
std::string_view value_kind_name(ValueKind k);
// "Boolean", "SmallInt", ... "Json": the debug text and the JSON name.
std::string_view data_type_name(DataType t);
std::optional<DataType> data_type_from_name(std::string_view name);

// Converts a value for storage in a column of type `t` (NULL stays NULL).
// Errors: TypeMismatch "Cannot convert <debug> to <Type>" or "Invalid JSON: ...",
// IntegerOverflow "<n> out of SMALLINT range" / "<n> out of INTEGER range".
// A Json value (or text parsed into one) nested deeper than kMaxJsonValueDepth
// is refused with "Invalid JSON: ..." so that a catalog snapshot holding it
// stays readable.
DbResult<Value> coerce_value(Value v, DataType t);

// Deepest arrays/objects nesting a stored Json value may have. A row value
// sits at JSON level 7 of the catalog snapshot (snapshot, tables, table,
// rows, row, values, {"Json":...}); with 127 readable levels, 120 remain.
inline constexpr int kMaxJsonValueDepth = 120;

// A consistent total order over all values; never fails.
//   rank 0  Null (equal to Null)
//   rank 1  Boolean (false < true)
//   rank 2  numbers: SmallInt, Integer, BigInt, Timestamp, Real, Double all
//           compare numerically with each other, integers exactly (never
//           rounded through a double); -0.0 equals 0.0; NaN orders after
//           every other number and equals NaN
//   rank 3  Text, byte-wise (UTF-8 byte order)
//   rank 4  Date, byte-wise
//   rank 5  Blob, byte-wise
//   rank 6  Json, by json_compare (json_doc.h)
// Values of different ranks order by rank.
std::weak_ordering cmp_values(const Value& a, const Value& b);

// Debug text: Null, Boolean(true), Integer(42), Double(2.0), Double(1e16),
// Real(NaN), Text("a\"b"), Blob([1, 2, 255]), Json(...).
std::string debug_text(const Value& v);
void append_debug_text(std::string& out, const Value& v);
// Double-quoted text with backslash escapes for '"', '\\' and control chars.
void append_debug_quoted(std::string& out, std::string_view s);
// Shortest round-trip text with at least one fractional digit, exponent form
// at magnitude >= 1e16 or < 1e-4, "NaN", "inf", "-inf".
void append_debug_double(std::string& out, double d);
void append_debug_float(std::string& out, float f);

}  // namespace db_engine
