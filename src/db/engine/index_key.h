// IndexKey: the key of a secondary index, one component per indexed column.
// A component is Null, Bool, Int, Text or Bytes (ordered by alternative in
// that order, then by payload); a Value maps onto one of them: every integer
// kind to Int, Real/Double to the shortest decimal text without exponent,
// Text/Date to Text, Blob to Bytes, Json to its compact JSON text. Keys
// compare component by component, a proper prefix first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sql/value.h"

namespace db_engine {

struct IndexKeyPart {
  enum class Tag : uint8_t { Null, Bool, Int, Text, Bytes };
  Tag tag = Tag::Null;
  int64_t num = 0;    // Bool (0/1) and Int
  std::string bytes;  // Text and Bytes

  static IndexKeyPart null() { return {}; }
  static IndexKeyPart boolean(bool b) { return {Tag::Bool, b ? 1 : 0, {}}; }
  static IndexKeyPart integer(int64_t n) { return {Tag::Int, n, {}}; }
  static IndexKeyPart text(std::string s) { return {Tag::Text, 0, std::move(s)}; }
  static IndexKeyPart blob(std::string b) { return {Tag::Bytes, 0, std::move(b)}; }

  bool operator==(const IndexKeyPart& o) const {
    return tag == o.tag && num == o.num && bytes == o.bytes;
  }
};

using IndexKey = std::vector<IndexKeyPart>;

IndexKeyPart index_key_part(const Value& v);

// -1, 0 or 1 in key order.
int compare_key_parts(const IndexKeyPart& a, const IndexKeyPart& b);
int compare_index_keys(const IndexKey& a, const IndexKey& b);

struct IndexKeyLess {
  bool operator()(const IndexKey& a, const IndexKey& b) const {
    return compare_index_keys(a, b) < 0;
  }
};

// A key written as one byte string whose bytewise order is the key order:
// per component a tag byte (0 Null, 1 Bool, 2 Int, 3 Text, 4 Bytes), then
// Bool as one byte, Int as 8 big-endian bytes with the sign bit flipped,
// Text/Bytes with 0x00 written as 0x00 0xFF and ended by 0x00 0x01. Equal
// keys, and only those, have equal encodings.
using EncodedKey = std::string;
void append_key_part(EncodedKey& out, const IndexKeyPart& part);
// Same bytes as append_key_part(out, index_key_part(v)), without the copy.
void append_value_key(EncodedKey& out, const Value& v);
EncodedKey encode_index_key(const IndexKey& key);

// Shortest decimal text that reads back to the same float of its width,
// without exponent: 1.0 -> "1", 2.5 -> "2.5", NaN -> "NaN", inf -> "inf".
std::string float_key_text(double d);
std::string float_key_text(float f);

}  // namespace db_engine
