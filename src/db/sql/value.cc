/*
 * Implements equality, coercion to a column type, ordering and debug text for SQL values. Each
 * operation switches on the kind, which is the index of the storage variant, and then reads the
 * payload with the accessor for that kind. Coercion hands the kinds with more involved rules to
 * helpers that take the value by reference, and it uses the debug text to word its refusals.
 * Ordering first compares ranks and looks at payloads only when these agree. Debug text for
 * floating values is rebuilt from the digits that std::to_chars yields.
 */
#include "db/sql/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "db/sql/number_order.h"
#include "db/sql/value_json.h"

namespace db_engine {

bool Value::is_integer_kind() const {
  switch (kind()) {
    case ValueKind::SmallInt:
    case ValueKind::Integer:
    case ValueKind::BigInt:
    case ValueKind::Timestamp:
      return true;
    default:
      return false;
  }
}

bool Value::is_numeric_kind() const {
  switch (kind()) {
    case ValueKind::SmallInt:
    case ValueKind::Integer:
    case ValueKind::BigInt:
    case ValueKind::Real:
    case ValueKind::Double:
      return true;
    default:
      return false;
  }
}

// cmp_numbers relies on nullopt here to tell a floating value from an integer one, so a new
// integer kind must be added to this switch too.
std::optional<int64_t> Value::integer_value() const {
  switch (kind()) {
    case ValueKind::SmallInt:
      return as_small_int();
    case ValueKind::Integer:
      return as_integer();
    case ValueKind::BigInt:
      return as_big_int();
    case ValueKind::Timestamp:
      return as_timestamp();
    default:
      return std::nullopt;
  }
}

// Not interchangeable with cmp_values: two NaN Doubles are unequal here but equivalent there, and
// Integer 1 and BigInt 1 likewise.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    // Two Nulls are equal here, unlike the SQL = operator, whose result would be NULL.
    case ValueKind::Null:
      return true;
    case ValueKind::Boolean:
      return a.as_bool() == b.as_bool();
    case ValueKind::SmallInt:
      return a.as_small_int() == b.as_small_int();
    case ValueKind::Integer:
      return a.as_integer() == b.as_integer();
    case ValueKind::BigInt:
      return a.as_big_int() == b.as_big_int();
    case ValueKind::Real:
      return a.as_real() == b.as_real();
    case ValueKind::Double:
      return a.as_double() == b.as_double();
    case ValueKind::Text:
      return a.as_text() == b.as_text();
    case ValueKind::Blob:
      return a.as_blob() == b.as_blob();
    case ValueKind::Date:
      return a.as_date() == b.as_date();
    case ValueKind::Timestamp:
      return a.as_timestamp() == b.as_timestamp();
    case ValueKind::Json:
      return a.as_json() == b.as_json();
  }
  return false;
}

std::optional<DataType> data_type_of(ValueKind k) {
  if (k == ValueKind::Null) return std::nullopt;
  // DataType has the same order as ValueKind but lacks Null, hence the shift by one: Text is 7 as
  // a kind and 6 as a type. Null has to be turned away first, as 0 has no type below it.
  return DataType(uint8_t(k) - 1);
}

std::string_view value_kind_name(ValueKind k) {
  // Indexed by ValueKind, so the names must stay in enum order. data_type_name and
  // data_type_from_name read this table too.
  static constexpr std::string_view kNames[kValueKindCount] = {
      "Null",   "Boolean", "SmallInt", "Integer", "BigInt",    "Real",
      "Double", "Text",    "Blob",     "Date",    "Timestamp", "Json"};
  return kNames[uint8_t(k)];
}

std::string_view data_type_name(DataType t) {
  return value_kind_name(ValueKind(uint8_t(t) + 1));
}

std::optional<DataType> data_type_from_name(std::string_view name) {
  // The match is exact, including case: "Json" is found, "JSON" is not.
  for (int i = 0; i < kDataTypeCount; ++i)
    if (data_type_name(DataType(i)) == name) return DataType(i);
  return std::nullopt;
}

// ---- coercion ----

namespace {

// Prints the value, so callers must not have moved from it yet. A Boolean sent to a Text column
// gives "Cannot convert Boolean(true) to Text".
DbError cannot_convert(const Value& v, DataType t) {
  std::string d = "Cannot convert ";
  append_debug_text(d, v);
  d += " to ";
  d += data_type_name(t);
  return DbError::type_mismatch(std::move(d));
}

DbError out_of_range(int64_t n, const char* range) {
  return DbError::overflow(std::to_string(n) + " out of " + range + " range");
}

DbError too_deep() {
  return DbError::type_mismatch("Invalid JSON: nested deeper than " +
                                std::to_string(kMaxJsonValueDepth) + " levels");
}

}  // namespace

namespace {

// The conversions from one kind; `v` is the caller's value, moved from when
// it is returned.
DbResult<Value> coerce_integer(Value& v, DataType t) {
  int32_t n = v.as_integer();
  switch (t) {
    case DataType::SmallInt:
      // The check has to come before the cast, which would silently wrap 40000 to -25536.
      if (n < -32768 || n > 32767) return base::err(out_of_range(n, "SMALLINT"));
      return Value::SmallInt(int16_t(n));
    case DataType::Integer:
      // v is a reference here, so a plain return would copy the value.
      return std::move(v);
    case DataType::BigInt:
      return Value::BigInt(n);
    case DataType::Timestamp:
      return Value::Timestamp(n);
    // Integer is stricter than BigInt: Boolean, Real and Double end up here, though coerce_big_int
    // accepts all three.
    default:
      return base::err(cannot_convert(v, t));
  }
}

DbResult<Value> coerce_big_int(Value& v, DataType t) {
  int64_t n = v.as_big_int();
  switch (t) {
    case DataType::Boolean:
      // Any nonzero number is true, negative ones included.
      return Value::Boolean(n != 0);
    case DataType::SmallInt:
      if (n < -32768 || n > 32767) return base::err(out_of_range(n, "SMALLINT"));
      return Value::SmallInt(int16_t(n));
    case DataType::Integer:
      if (n < INT32_MIN || n > INT32_MAX) return base::err(out_of_range(n, "INTEGER"));
      return Value::Integer(int32_t(n));
    case DataType::BigInt:
      return std::move(v);
    case DataType::Real:
      // Rounds without an error when the number needs more than the 24 significant bits of a
      // float: 16777217 becomes 16777216. The Double case below does the same beyond 53 bits.
      return Value::Real(static_cast<float>(n));
    case DataType::Double:
      return Value::Double(static_cast<double>(n));
    case DataType::Timestamp:
      return Value::Timestamp(n);
    default:
      return base::err(cannot_convert(v, t));
  }
}

DbResult<Value> coerce_text(Value& v, DataType t) {
  if (t == DataType::Text) return std::move(v);
  // Moves the string unchanged from the Text slot, 7, into the Date slot. Access is by index
  // because std::string occurs twice in the variant, which rules out std::get by type.
  if (t == DataType::Date) return Value::Date(std::move(std::get<7>(v.storage())));
  if (t != DataType::Json) return base::err(cannot_convert(v, t));
  auto doc = parse_json_doc(v.as_text());
  if (!doc.ok()) return base::err(DbError::type_mismatch("Invalid JSON: " + doc.error()));
  // A depth of exactly 120 passes and 121 is refused. The document can be asked for its depth only
  // once parsing has succeeded.
  if (doc->depth() > kMaxJsonValueDepth) return base::err(too_deep());
  return Value::Json(std::move(doc).value());
}

// The kind whose only conversion is to its own type.
std::optional<DataType> own_type(ValueKind k) {
  // nullopt never equals a DataType, so coerce_value refuses a kind that is not listed here.
  switch (k) {
    case ValueKind::Boolean:
      return DataType::Boolean;
    case ValueKind::Blob:
      return DataType::Blob;
    case ValueKind::Date:
      return DataType::Date;
    case ValueKind::Timestamp:
      return DataType::Timestamp;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Cases either return or break to the shared refusal at the end. That refusal prints v, so v may
// be moved from only on a path that returns it.
DbResult<Value> coerce_value(Value v, DataType t) {
  using K = ValueKind;
  using T = DataType;
  switch (v.kind()) {
    case K::Null:
      return v;
    case K::SmallInt:
      if (t == T::SmallInt) return v;
      // Widening always fits, so no range check is needed. Timestamp is not offered to a SmallInt,
      // though Integer and BigInt convert to it.
      if (t == T::Integer) return Value::Integer(v.as_small_int());
      if (t == T::BigInt) return Value::BigInt(v.as_small_int());
      break;
    case K::Integer:
      return coerce_integer(v, t);
    case K::BigInt:
      return coerce_big_int(v, t);
    case K::Real:
      if (t == T::Real) return v;
      if (t == T::Double) return Value::Double(v.as_real());
      break;
    case K::Double:
      if (t == T::Double) return v;
      // Rounds to the nearest float, so 0.1 does not compare equal to the stored result
      // afterwards. The opposite direction, Real to Double, is exact.
      if (t == T::Real) return Value::Real(static_cast<float>(v.as_double()));
      break;
    case K::Text:
      return coerce_text(v, t);
    case K::Json:
      if (t == T::Json) {
        // Checked even though nothing is converted, because Value::Json accepts a document of any
        // depth.
        if (v.as_json().depth() > kMaxJsonValueDepth) return base::err(too_deep());
        return v;
      }
      break;
    default:
      if (own_type(v.kind()) == t) return v;
      break;
  }
  return base::err(cannot_convert(v, t));
}

// ---- ordering ----

namespace {

// cmp_values switches on these numbers, so a change here must be matched there. Kinds that share a
// rank must be comparable with each other.
int rank(ValueKind k) {
  switch (k) {
    case ValueKind::Null:
      return 0;
    case ValueKind::Boolean:
      return 1;
    case ValueKind::SmallInt:
    case ValueKind::Integer:
    case ValueKind::BigInt:
    case ValueKind::Timestamp:
    case ValueKind::Real:
    case ValueKind::Double:
      return 2;
    case ValueKind::Text:
      return 3;
    case ValueKind::Date:
      return 4;
    case ValueKind::Blob:
      return 5;
    case ValueKind::Json:
      return 6;
  }
  return 0;
}

// Only the sign of c matters. The ordering is weak because equivalent values can still differ,
// such as Integer 1 and BigInt 1.
std::weak_ordering to_ordering(int c) {
  return c < 0   ? std::weak_ordering::less
         : c > 0 ? std::weak_ordering::greater
                 : std::weak_ordering::equivalent;
}

// Compares the common prefix as unsigned bytes, then puts the shorter input first: "ab" comes
// before "abc", and byte 0xC3 after 'z'.
int cmp_bytes(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  size_t n = na < nb ? na : nb;
  // An empty vector may have a null data pointer, which memcmp must not be given even for zero
  // bytes.
  if (n) {
    int c = std::memcmp(a, b, n);
    if (c) return c < 0 ? -1 : 1;
  }
  return na < nb ? -1 : na > nb ? 1 : 0;
}

int cmp_str(const std::string& a, const std::string& b) {
  return cmp_bytes(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                   reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// Only for Real and Double; on another kind as_double throws std::bad_variant_access.
double float_value(const Value& v) {
  return v.kind() == ValueKind::Real ? double(v.as_real()) : v.as_double();
}

// Both values must have rank 2, so a missing integer_value means Real or Double. Two integers
// never pass through a double, which would make 9007199254740993 and 9007199254740992 equal.
int cmp_numbers(const Value& a, const Value& b) {
  auto ia = a.integer_value(), ib = b.integer_value();
  if (ia && ib) return cmp_i64(*ia, *ib);
  if (ia) return cmp_i64_f64(*ia, float_value(b));
  // cmp_i64_f64 takes the integer first, so the operands are swapped and the sign is turned back.
  // For Double 2.5 against Integer 2 it compares 2 with 2.5, gets a negative result, and the
  // negation makes a the greater.
  if (ib) return -cmp_i64_f64(*ib, float_value(a));
  return cmp_f64(float_value(a), float_value(b));
}

}  // namespace

std::weak_ordering cmp_values(const Value& a, const Value& b) {
  // Fast path for the common same-kind integer and text cases.
  if (a.kind() == b.kind()) {
    // These shortcuts must agree with the general path below, and do so by calling the same
    // comparison functions.
    switch (a.kind()) {
      case ValueKind::BigInt:
        return to_ordering(cmp_i64(a.as_big_int(), b.as_big_int()));
      case ValueKind::Text:
        return to_ordering(cmp_str(a.as_text(), b.as_text()));
      default:
        break;
    }
  }
  int ra = rank(a.kind()), rb = rank(b.kind());
  // Past this point both values have the same rank, so each case may use the accessors of its
  // kinds on both sides.
  if (ra != rb) return to_ordering(ra < rb ? -1 : 1);
  switch (ra) {
    case 0:
      return std::weak_ordering::equivalent;
    case 1:
      return to_ordering(int(a.as_bool()) - int(b.as_bool()));
    case 2:
      return to_ordering(cmp_numbers(a, b));
    case 3:
      return to_ordering(cmp_str(a.as_text(), b.as_text()));
    case 4:
      return to_ordering(cmp_str(a.as_date(), b.as_date()));
    case 5: {
      const auto& x = a.as_blob();
      const auto& y = b.as_blob();
      return to_ordering(cmp_bytes(x.data(), x.size(), y.data(), y.size()));
    }
    default:
      return to_ordering(json_compare(a.as_json(), b.as_json()));
  }
}

// ---- debug text ----

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  // The loop variable is unsigned so that bytes from 0x80 up don't turn negative and pass for
  // control characters. UTF-8 text is therefore copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

namespace {

// Formats the shortest round-trip digits (from to_chars scientific form) as
// plain decimal or as exponent form.
void format_float(std::string& out, const char* sci, size_t n, bool exp_form) {
  // Splits a text such as "-1.25e+01" into sign, digits "125" and exponent 1, then places the
  // point anew. The text must contain an 'e', so NaN and infinities have to be dealt with by the
  // caller.
  std::string_view s(sci, n);
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // std::from_chars accepts a minus but no plus sign, so a '+' is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (neg) out += '-';
  // A single digit gets no point: 1e16 prints as "1e16", while 1.5e20 keeps its fraction.
  if (exp_form) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return;
  }
  // Value = 0.d1d2... * 10^(exp+1)
  int point = exp + 1;  // digits before the decimal point
  // For 0.00125 the digits are "125" and point is -2, so two zeros go between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else if (size_t(point) >= digits.size()) {
    // For 1500 the digits are "15" and point is 4: two zeros fill up the integer part, and ".0"
    // keeps the text recognisable as a floating value.
    out += digits;
    out.append(size_t(point) - digits.size(), '0');
    out += ".0";
  } else {
    // For 12.5 the digits are "125" and point is 2, so the text is cut after "12".
    out.append(digits, 0, size_t(point));
    out += '.';
    out.append(digits, size_t(point));
  }
}

template <typename F>
void append_debug_floating(std::string& out, F f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  // Zero needs its own branch, since its magnitude is below 1e-4 and it would print in exponent
  // form. -0.0 also equals 0, so only signbit reveals the sign.
  if (f == 0) {
    out += std::signbit(f) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Working in F keeps a float's digits short: 0.1f gives 0.1, but widened to double first it
  // would give 0.10000000149011612. The longest double in this form has 24 characters, so the
  // buffer suffices.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  F mag = f < 0 ? -f : f;
  // The limits are cast to F so that a float is compared with the float nearest to the limit.
  // 0.0001f is slightly below the double 1e-4 and would otherwise switch to exponent form.
  bool exp_form = mag >= F(1e16) || mag < F(1e-4);
  format_float(out, buf, size_t(r.ptr - buf), exp_form);
}

}  // namespace

void append_debug_double(std::string& out, double d) {
  append_debug_floating(out, d);
}
void append_debug_float(std::string& out, float f) {
  append_debug_floating(out, f);
}

void append_debug_text(std::string& out, const Value& v) {
  // Null is the one kind printed without parentheses, so it returns before they are added.
  if (v.is_null()) {
    out += "Null";
    return;
  }
  out += value_kind_name(v.kind());
  out += '(';
  switch (v.kind()) {
    case ValueKind::Null:
      break;
    case ValueKind::Boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case ValueKind::SmallInt:
      out += std::to_string(v.as_small_int());
      break;
    case ValueKind::Integer:
      out += std::to_string(v.as_integer());
      break;
    case ValueKind::BigInt:
      out += std::to_string(v.as_big_int());
      break;
    case ValueKind::Timestamp:
      out += std::to_string(v.as_timestamp());
      break;
    case ValueKind::Real:
      append_debug_float(out, v.as_real());
      break;
    case ValueKind::Double:
      append_debug_double(out, v.as_double());
      break;
    case ValueKind::Text:
      append_debug_quoted(out, v.as_text());
      break;
    case ValueKind::Date:
      append_debug_quoted(out, v.as_date());
      break;
    case ValueKind::Blob: {
      // Bytes are printed as decimal numbers, not characters: x'0aFF' gives Blob([10, 255]).
      out += '[';
      bool first = true;
      for (uint8_t b : v.as_blob()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    case ValueKind::Json:
      out += json_doc_to_string(v.as_json());
      break;
  }
  out += ')';
}

std::string debug_text(const Value& v) {
  std::string s;
  append_debug_text(s, v);
  return s;
}

}  // namespace db_engine
