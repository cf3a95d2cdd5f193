/*
 * Maps column values to index key components and writes those components as byte strings that
 * sort, byte by byte, as the components do. index_key_part chooses the component for a value and
 * append_key_part encodes it; append_value_key goes straight from value to bytes. The compare
 * functions give the same order on unencoded keys, so a change to the tags, the payload encoding
 * or the comparison has to be made on both sides.
 */
#include "db/engine/index_key.h"

#include <charconv>
#include <cmath>

#include "db/sql/value_json.h"

namespace db_engine {

namespace {

template <typename F>
std::string float_text(F f) {
  // Every NaN gets one text whatever its sign or payload bits, so all NaNs are equal as keys.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  // Fixed notation of the shortest round-trip digits; the largest double
  // needs 309 digits before the point, small ones a few hundred after.
  char buf[1100];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string float_key_text(double d) {
  return float_text(d);
}
// Kept apart from the double overload because widening changes the shortest digits: 0.1f gives
// "0.1" here, but "0.10000000149011612" once converted to double.
std::string float_key_text(float f) {
  return float_text(f);
}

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
      // The width is dropped, so SmallInt 5 and BigInt 5 make the same key.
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

namespace {

void append_int(EncodedKey& out, int64_t n) {
  // Flipping the sign bit puts negatives first in unsigned order: -1 becomes 0x7FFFFFFFFFFFFFFF
  // and 0 becomes 0x8000000000000000.
  uint64_t u = uint64_t(n) ^ (uint64_t(1) << 63);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char(uint8_t(u >> shift)));
}

void append_bytes(EncodedKey& out, std::string_view s) {
  for (char c : s) {
    out.push_back(c);
    // The 0xFF keeps a zero byte in the data above the 0x00 0x01 end mark: "a" ends 61 00 01 and
    // sorts before "a" plus a zero byte, 61 00 FF 00 01.
    if (c == 0) out.push_back(char(0xFF));
  }
  out.push_back(0);
  out.push_back(1);
}

}  // namespace

void append_key_part(EncodedKey& out, const IndexKeyPart& part) {
  out.push_back(char(part.tag));
  switch (part.tag) {
    case IndexKeyPart::Tag::Null:
      break;
    case IndexKeyPart::Tag::Bool:
      out.push_back(char(part.num));
      break;
    case IndexKeyPart::Tag::Int:
      append_int(out, part.num);
      break;
    case IndexKeyPart::Tag::Text:
    case IndexKeyPart::Tag::Bytes:
      append_bytes(out, part.bytes);
      break;
  }
}

void append_value_key(EncodedKey& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::SmallInt:
    case ValueKind::Integer:
    case ValueKind::BigInt:
    case ValueKind::Timestamp:
      out.push_back(char(IndexKeyPart::Tag::Int));
      append_int(out, *v.integer_value());
      return;
    case ValueKind::Text:
      out.push_back(char(IndexKeyPart::Tag::Text));
      append_bytes(out, v.as_text());
      return;
    // The cases above repeat the mapping in index_key_part and must change with it.
    default:
      append_key_part(out, index_key_part(v));
  }
}

EncodedKey encode_index_key(const IndexKey& key) {
  EncodedKey out;
  // Each component marks its own end or has a fixed length, so no separator is needed and a
  // shorter key's encoding is a prefix of the longer one's.
  for (const auto& p : key) append_key_part(out, p);
  return out;
}

int compare_key_parts(const IndexKeyPart& a, const IndexKeyPart& b) {
  if (a.tag != b.tag) return a.tag < b.tag ? -1 : 1;
  switch (a.tag) {
    case IndexKeyPart::Tag::Null:
      return 0;
    case IndexKeyPart::Tag::Bool:
    case IndexKeyPart::Tag::Int:
      // Compared rather than subtracted, since the difference of two int64_t values can overflow.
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
  // Reached when all shared components are equal: [1] sorts before [1, Null].
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace db_engine
