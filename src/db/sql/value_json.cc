#include "db/sql/value_json.h"

#include <cmath>
#include <iterator>

#include "base/base64.h"

namespace db_engine {

namespace {

constexpr std::string_view kValueNames[kValueKindCount] = {
    "Null",   "Boolean", "SmallInt", "Integer", "BigInt",    "Real",
    "Double", "Text",    "Blob",     "Date",    "Timestamp", "Json"};

constexpr std::string_view kDataTypeNames[kDataTypeCount] = {
    "Boolean", "SmallInt", "Integer", "BigInt",    "Real", "Double",
    "Text",    "Blob",     "Date",    "Timestamp", "Json"};

constexpr std::string_view kBlobExpected = "base64 string or legacy byte array";

template <typename F>
void write_floating(base::JsonWriter& w, F f) {
  if (std::isnan(f)) {
    w.write_string("NaN");
  } else if (std::isinf(f)) {
    w.write_string(f < 0 ? "-inf" : "inf");
  } else if constexpr (sizeof(F) == 4) {
    (void)w.write_float(f);  // finite: cannot fail
  } else {
    (void)w.write_double(f);
  }
}

// A Real or Double payload: any JSON number, or one of the non-finite names.
base::Result<double, std::string> read_floating(base::JsonReader& r, std::string_view expected) {
  if (r.peek() == base::JsonKind::String) {
    BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string(expected));
    if (s == "NaN") return std::nan("");
    if (s == "inf") return HUGE_VAL;
    if (s == "-inf") return -HUGE_VAL;
    return base::err(r.invalid_value("string \"" + std::string(s) + "\"", expected));
  }
  return r.read_f64(expected);
}

base::Result<int64_t, std::string> read_int_in(base::JsonReader& r, int64_t lo, int64_t hi,
                                               std::string_view expected) {
  BASE_ASSIGN_OR_RETURN(base::JsonNumber n, r.read_number(expected));
  bool ok = false;
  int64_t v = 0;
  if (n.kind == base::JsonNumber::Kind::Unsigned) {
    ok = n.u <= uint64_t(hi);
    v = int64_t(n.u);
  } else if (n.kind == base::JsonNumber::Kind::Negative) {
    ok = n.i >= lo;
    v = n.i;
  } else {
    return base::err(r.invalid_value("floating point `" + std::to_string(n.d) + "`", expected));
  }
  if (!ok) return base::err(r.invalid_value(n, expected));
  return v;
}

base::Result<base::Bytes, std::string> read_blob(base::JsonReader& r) {
  base::JsonKind k = r.peek();
  if (k == base::JsonKind::String) {
    BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string(kBlobExpected));
    auto bytes = base::decode_b64(s);
    if (!bytes.ok()) return base::err(r.error(bytes.error()));
    return std::move(bytes).value();
  }
  if (k == base::JsonKind::Array) {
    BASE_TRY(r.begin_array(kBlobExpected));
    base::Bytes out;
    while (r.next_element()) {
      BASE_ASSIGN_OR_RETURN(int64_t b, read_int_in(r, 0, 255, "u8"));
      out.push_back(uint8_t(b));
    }
    return out;
  }
  return base::err(r.invalid_type(kBlobExpected));
}

}  // namespace

// ---- writing ----

void write_json_doc(base::JsonWriter& w, const JsonDoc& d) {
  switch (d.kind()) {
    case JsonDoc::Kind::Null:
      w.write_null();
      break;
    case JsonDoc::Kind::Bool:
      w.write_bool(d.as_bool());
      break;
    case JsonDoc::Kind::Unsigned:
      w.write_u64(d.as_unsigned());
      break;
    case JsonDoc::Kind::Negative:
      w.write_i64(d.as_negative());
      break;
    case JsonDoc::Kind::Float:
      if (std::isfinite(d.as_float()))
        (void)w.write_double(d.as_float());
      else
        w.write_null();
      break;
    case JsonDoc::Kind::String:
      w.write_string(d.as_string());
      break;
    case JsonDoc::Kind::Array:
      w.begin_array();
      for (const auto& e : d.as_array()) write_json_doc(w, e);
      w.end_array();
      break;
    case JsonDoc::Kind::Object:
      w.begin_object();
      for (const auto& [k, v] : d.as_object()) {
        w.key(k);
        write_json_doc(w, v);
      }
      w.end_object();
      break;
  }
}

void write_value_json(base::JsonWriter& w, const Value& v) {
  if (v.is_null()) {
    w.write_string("Null");
    return;
  }
  w.begin_object();
  w.key(kValueNames[uint8_t(v.kind())]);
  switch (v.kind()) {
    case ValueKind::Null:
      break;
    case ValueKind::Boolean:
      w.write_bool(v.as_bool());
      break;
    case ValueKind::SmallInt:
      w.write_i64(v.as_small_int());
      break;
    case ValueKind::Integer:
      w.write_i64(v.as_integer());
      break;
    case ValueKind::BigInt:
      w.write_i64(v.as_big_int());
      break;
    case ValueKind::Timestamp:
      w.write_i64(v.as_timestamp());
      break;
    case ValueKind::Real:
      write_floating(w, v.as_real());
      break;
    case ValueKind::Double:
      write_floating(w, v.as_double());
      break;
    case ValueKind::Text:
      w.write_string(v.as_text());
      break;
    case ValueKind::Date:
      w.write_string(v.as_date());
      break;
    case ValueKind::Blob:
      w.write_b64(v.as_blob());
      break;
    case ValueKind::Json:
      write_json_doc(w, v.as_json());
      break;
  }
  w.end_object();
}

void write_data_type_json(base::JsonWriter& w, DataType t) {
  w.write_string(kDataTypeNames[uint8_t(t)]);
}

void write_values_json(base::JsonWriter& w, std::span<const Value> values) {
  w.begin_array();
  for (const auto& v : values) write_value_json(w, v);
  w.end_array();
}

std::string value_to_json(const Value& v) {
  std::string s;
  base::JsonWriter w(s);
  write_value_json(w, v);
  return s;
}

std::string values_to_json(std::span<const Value> values) {
  // Sized once for the usual text (a blob's Base64 dominates a parameter
  // list), instead of growing through several copies.
  size_t estimate = 2;
  for (const auto& v : values) {
    switch (v.kind()) {
      case ValueKind::Blob:
        estimate += (v.as_blob().size() + 2) / 3 * 4 + 12;
        break;
      case ValueKind::Text:
        estimate += v.as_text().size() + 12;
        break;
      case ValueKind::Date:
        estimate += v.as_date().size() + 12;
        break;
      default:
        estimate += 32;
        break;
    }
  }
  std::string s;
  s.reserve(estimate);
  base::JsonWriter w(s);
  write_values_json(w, values);
  return s;
}

std::string json_doc_to_string(const JsonDoc& d) {
  std::string s;
  base::JsonWriter w(s);
  write_json_doc(w, d);
  return s;
}

// ---- reading ----

base::Result<JsonDoc, std::string> read_json_doc(base::JsonReader& r) {
  switch (r.peek()) {
    case base::JsonKind::Null:
      BASE_TRY(r.read_null());
      return JsonDoc::null();
    case base::JsonKind::Bool: {
      BASE_ASSIGN_OR_RETURN(bool b, r.read_bool());
      return JsonDoc::boolean(b);
    }
    case base::JsonKind::Number: {
      BASE_ASSIGN_OR_RETURN(base::JsonNumber n, r.read_number());
      switch (n.kind) {
        case base::JsonNumber::Kind::Unsigned:
          return JsonDoc::unsigned_int(n.u);
        case base::JsonNumber::Kind::Negative:
          return JsonDoc::signed_int(n.i);
        case base::JsonNumber::Kind::Float:
          return JsonDoc::number(n.d);
      }
      return JsonDoc::null();
    }
    case base::JsonKind::String: {
      BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
      return JsonDoc::string(std::string(s));
    }
    case base::JsonKind::Array: {
      BASE_TRY(r.begin_array());
      JsonDoc::Array a;
      while (r.next_element()) {
        BASE_ASSIGN_OR_RETURN(JsonDoc e, read_json_doc(r));
        a.push_back(std::move(e));
      }
      return JsonDoc::array(std::move(a));
    }
    case base::JsonKind::Object: {
      BASE_TRY(r.begin_object());
      JsonDoc::Object o;
      std::string_view key;
      while (r.next_key(key)) {
        std::string k(key);
        BASE_ASSIGN_OR_RETURN(JsonDoc e, read_json_doc(r));
        o.emplace_back(std::move(k), std::move(e));
      }
      return JsonDoc::object(std::move(o));
    }
  }
  return JsonDoc::null();
}

namespace {

// The payload of a Value variant of `kind`.
base::Result<Value, std::string> read_value_payload(base::JsonReader& r, ValueKind kind) {
  switch (kind) {
    case ValueKind::Null:
      BASE_TRY(r.read_null("unit"));
      return Value::Null();
    case ValueKind::Boolean: {
      BASE_ASSIGN_OR_RETURN(bool b, r.read_bool());
      return Value::Boolean(b);
    }
    case ValueKind::SmallInt: {
      BASE_ASSIGN_OR_RETURN(int64_t n, read_int_in(r, INT16_MIN, INT16_MAX, "i16"));
      return Value::SmallInt(int16_t(n));
    }
    case ValueKind::Integer: {
      BASE_ASSIGN_OR_RETURN(int64_t n, read_int_in(r, INT32_MIN, INT32_MAX, "i32"));
      return Value::Integer(int32_t(n));
    }
    case ValueKind::BigInt: {
      BASE_ASSIGN_OR_RETURN(int64_t n, read_int_in(r, INT64_MIN, INT64_MAX, "i64"));
      return Value::BigInt(n);
    }
    case ValueKind::Timestamp: {
      BASE_ASSIGN_OR_RETURN(int64_t n, read_int_in(r, INT64_MIN, INT64_MAX, "i64"));
      return Value::Timestamp(n);
    }
    case ValueKind::Real: {
      BASE_ASSIGN_OR_RETURN(double d, read_floating(r, "f32"));
      return Value::Real(static_cast<float>(d));
    }
    case ValueKind::Double: {
      BASE_ASSIGN_OR_RETURN(double d, read_floating(r, "f64"));
      return Value::Double(d);
    }
    case ValueKind::Text: {
      BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
      return Value::Text(std::string(s));
    }
    case ValueKind::Date: {
      BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
      return Value::Date(std::string(s));
    }
    case ValueKind::Blob: {
      BASE_ASSIGN_OR_RETURN(base::Bytes b, read_blob(r));
      return Value::Blob(std::move(b));
    }
    case ValueKind::Json: {
      BASE_ASSIGN_OR_RETURN(JsonDoc d, read_json_doc(r));
      return Value::Json(std::move(d));
    }
  }
  return Value::Null();
}

}  // namespace

base::Result<Value, std::string> read_value_json(base::JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(base::JsonVariant var, r.begin_variant(kValueNames, "a Value"));
  ValueKind kind = ValueKind(var.index);
  if (!var.has_payload) {
    if (kind == ValueKind::Null) return Value::Null();
    return base::err(r.error("invalid type: unit variant, expected newtype variant"));
  }
  BASE_ASSIGN_OR_RETURN(Value out, read_value_payload(r, kind));
  BASE_TRY(r.end_variant());
  return out;
}

base::Result<std::vector<Value>, std::string> read_values_json(base::JsonReader& r) {
  BASE_TRY(r.begin_array());
  // Read into a buffer kept by the thread, then moved into a vector of the
  // exact size: a stored row holds its values for as long as it lives, and
  // growing it one value at a time would leave it with up to twice the room
  // (and five allocations for a row of five values).
  thread_local std::vector<Value> buffer;
  buffer.clear();
  while (r.next_element()) {
    auto v = read_value_json(r);
    if (!v.ok()) {
      buffer.clear();
      return base::err(std::move(v).error());
    }
    buffer.push_back(std::move(v).value());
  }
  std::vector<Value> out(std::make_move_iterator(buffer.begin()),
                         std::make_move_iterator(buffer.end()));
  buffer.clear();
  return out;
}

base::Result<DataType, std::string> read_data_type_json(base::JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(size_t i, r.read_variant_name(kDataTypeNames, "a DataType"));
  return DataType(i);
}

base::Result<Value, std::string> value_from_json(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(base::JsonReader r, base::JsonReader::open(text));
  return read_value_json(r);
}

base::Result<std::vector<Value>, std::string> values_from_json(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(base::JsonReader r, base::JsonReader::open(text));
  return read_values_json(r);
}

base::Result<DataType, std::string> data_type_from_json(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(base::JsonReader r, base::JsonReader::open(text));
  return read_data_type_json(r);
}

base::Result<JsonDoc, std::string> parse_json_doc(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(base::JsonReader r, base::JsonReader::open(text));
  return read_json_doc(r);
}

}  // namespace db_engine
