/*
 * Computes nesting depth, equality and a total order over JsonDoc trees by recursion. Equality and
 * order are separate relations: equality needs the same number category, while the order compares
 * across categories, so Unsigned 1 and Float 1.0 are unequal yet compare as 0. Both view objects
 * through sorted pointers to their members, which leaves the documents untouched.
 */
#include "db/sql/json_doc.h"

#include <algorithm>
#include <cmath>

#include "db/sql/number_order.h"

namespace db_engine {

namespace {

// The three number kinds share one rank, so json_compare falls through to cmp_numbers instead of
// ordering them by category.
int rank(JsonDoc::Kind k) {
  switch (k) {
    case JsonDoc::Kind::Null:
      return 0;
    case JsonDoc::Kind::Bool:
      return 1;
    case JsonDoc::Kind::Unsigned:
    case JsonDoc::Kind::Negative:
    case JsonDoc::Kind::Float:
      return 2;
    case JsonDoc::Kind::String:
      return 3;
    case JsonDoc::Kind::Array:
      return 4;
    case JsonDoc::Kind::Object:
      return 5;
  }
  return 0;
}

// Both arguments must be numbers; the accessors throw on any other kind.
int cmp_numbers(const JsonDoc& a, const JsonDoc& b) {
  using K = JsonDoc::Kind;
  K ka = a.kind(), kb = b.kind();
  if (ka == K::Unsigned && kb == K::Unsigned)
    return a.as_unsigned() < b.as_unsigned() ? -1 : a.as_unsigned() > b.as_unsigned() ? 1 : 0;
  if (ka == K::Negative && kb == K::Negative)
    return a.as_negative() < b.as_negative() ? -1 : a.as_negative() > b.as_negative() ? 1 : 0;
  // The category alone decides here, which avoids a mixed signed and unsigned comparison where -1
  // would convert to a huge value.
  if (ka == K::Negative && kb == K::Unsigned) return -1;
  if (ka == K::Unsigned && kb == K::Negative) return 1;
  if (ka == K::Float && kb == K::Float) return cmp_f64(a.as_float(), b.as_float());
  // Swapping leaves only integer against float below. `b` is not a float here, so this recurses
  // once.
  if (ka == K::Float) return -cmp_numbers(b, a);
  // a is an integer, b a float.
  return ka == K::Unsigned ? cmp_u64_f64(a.as_unsigned(), b.as_float())
                           : cmp_i64_f64(a.as_negative(), b.as_float());
}

// The pointers refer into `o`, which must outlive them unchanged. The stable sort keeps duplicate
// keys in document order.
std::vector<const JsonDoc::Member*> sorted_members(const JsonDoc::Object& o) {
  std::vector<const JsonDoc::Member*> v;
  v.reserve(o.size());
  for (const auto& m : o) v.push_back(&m);
  std::stable_sort(v.begin(), v.end(), [](const JsonDoc::Member* x, const JsonDoc::Member* y) {
    return x->first < y->first;
  });
  return v;
}

}  // namespace

int JsonDoc::depth() const {
  switch (kind()) {
    case Kind::Array: {
      // An empty array keeps 0 and returns 1; `[[1]]` gets 1 from its inner array and returns 2.
      int d = 0;
      for (const auto& e : as_array()) d = std::max(d, e.depth());
      return d + 1;
    }
    case Kind::Object: {
      int d = 0;
      for (const auto& m : as_object()) d = std::max(d, m.second.depth());
      return d + 1;
    }
    default:
      return 0;
  }
}

bool operator==(const JsonDoc& a, const JsonDoc& b) {
  using K = JsonDoc::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null:
      return true;
    case K::Bool:
      return a.as_bool() == b.as_bool();
    case K::Unsigned:
      return a.as_unsigned() == b.as_unsigned();
    case K::Negative:
      return a.as_negative() == b.as_negative();
    case K::Float:
      // NaN differs from itself here, although json_compare returns 0 for two NaNs.
      return a.as_float() == b.as_float();
    case K::String:
      return a.as_string() == b.as_string();
    case K::Array:
      return a.as_array() == b.as_array();
    case K::Object: {
      const auto& oa = a.as_object();
      const auto& ob = b.as_object();
      // Equal sizes also make indexing `sb` by `sa`'s length valid below.
      if (oa.size() != ob.size()) return false;
      // Pair members by key in sorted order so duplicates pair up stably.
      auto sa = sorted_members(oa), sb = sorted_members(ob);
      for (size_t i = 0; i < sa.size(); ++i)
        if (sa[i]->first != sb[i]->first || !(sa[i]->second == sb[i]->second)) return false;
      return true;
    }
  }
  return false;
}

int json_compare(const JsonDoc& a, const JsonDoc& b) {
  using K = JsonDoc::Kind;
  int ra = rank(a.kind()), rb = rank(b.kind());
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.kind()) {
    case K::Null:
      return 0;
    case K::Bool:
      return int(a.as_bool()) - int(b.as_bool());
    case K::Unsigned:
    case K::Negative:
    case K::Float:
      return cmp_numbers(a, b);
    case K::String: {
      int c = a.as_string().compare(b.as_string());
      // `compare` may return any magnitude, so it is reduced to the promised -1, 0 or 1.
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case K::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      // The first difference decides, then the shorter array comes first: [1] < [1,0] < [2].
      for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = json_compare(x[i], y[i])) return c;
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    case K::Object: {
      auto x = sorted_members(a.as_object()), y = sorted_members(b.as_object());
      // Key, then value, pair by pair: {"a":2} orders after {"a":1,"b":0} because the values of
      // "a" differ before the sizes count.
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        int c = x[i]->first.compare(y[i]->first);
        if (c) return c < 0 ? -1 : 1;
        if (int d = json_compare(x[i]->second, y[i]->second)) return d;
      }
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
  }
  return 0;
}

}  // namespace db_engine
