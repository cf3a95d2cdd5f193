#include "db/engine/index_key.h"

#include <charconv>
#include <cmath>

#include "db/sql/value_json.h"

namespace db_engine {

namespace {

template <typename F>
std::string float_text(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  // Fixed notation of the shortest round-trip digits; the largest double
  // needs 309 digits before the point, small ones a few hundred after.
  char buf[1100];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string float_key_text(double d) { return float_text(d); }
std::string float_key_text(float f) { return float_text(f); }

IndexKeyPart index_key_part(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return IndexKeyPart::null();
    case ValueKind::Boolean:
      return IndexKeyPart::boolean(v.as_bool());
    case ValueKind::SmallInt:
    case ValueKind::Integer:
    case ValueKind::BigInt:
    case ValueKind::Timestamp:
      return IndexKeyPart::integer(*v.integer_value());
    case ValueKind::Real:
      return IndexKeyPart::text(float_key_text(v.as_real()));
    case ValueKind::Double:
      return IndexKeyPart::text(float_key_text(v.as_double()));
    case ValueKind::Text:
      return IndexKeyPart::text(v.as_text());
    case ValueKind::Date:
      return IndexKeyPart::text(v.as_date());
    case ValueKind::Blob: {
      const auto& b = v.as_blob();
      return IndexKeyPart::blob(std::string(b.begin(), b.end()));
    }
    case ValueKind::Json:
      return IndexKeyPart::text(json_doc_to_string(v.as_json()));
  }
  return IndexKeyPart::null();
}

int compare_key_parts(const IndexKeyPart& a, const IndexKeyPart& b) {
  if (a.tag != b.tag) return a.tag < b.tag ? -1 : 1;
  switch (a.tag) {
    case IndexKeyPart::Tag::Null:
      return 0;
    case IndexKeyPart::Tag::Bool:
    case IndexKeyPart::Tag::Int:
      return a.num < b.num ? -1 : a.num > b.num ? 1 : 0;
    case IndexKeyPart::Tag::Text:
    case IndexKeyPart::Tag::Bytes: {
      // std::string compares as unsigned char: byte order, prefix first.
      int c = a.bytes.compare(b.bytes);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
  }
  return 0;
}

int compare_index_keys(const IndexKey& a, const IndexKey& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int c = compare_key_parts(a[i], b[i]);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace db_engine
