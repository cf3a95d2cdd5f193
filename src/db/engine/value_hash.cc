/*
 * Folds a value's payload onto a starting hash taken from its kind, so Integer 1 and BigInt 1
 * begin from different numbers although both go through the same int64_t hash. A row's hash is
 * then built from the hashes of its values.
 */
#include "db/engine/value_hash.h"

#include <cstring>
#include <functional>
#include <string_view>

namespace db_engine {

namespace {

size_t mix(size_t h, size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

size_t hash_value(const Value& v) {
  size_t h = static_cast<size_t>(v.kind());
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::Json:
      return h;
    case ValueKind::Boolean:
      return mix(h, v.as_bool());
    case ValueKind::SmallInt:
    case ValueKind::Integer:
    case ValueKind::BigInt:
    case ValueKind::Timestamp:
      return mix(h, std::hash<int64_t>{}(*v.integer_value()));
    case ValueKind::Real:
    case ValueKind::Double: {
      double d = v.kind() == ValueKind::Real ? double(v.as_real()) : v.as_double();
      if (d == 0) d = 0;  // -0.0 equals 0.0
      return mix(h, std::hash<double>{}(d));
    }
    case ValueKind::Text:
      return mix(h, std::hash<std::string_view>{}(v.as_text()));
    case ValueKind::Date:
      return mix(h, std::hash<std::string_view>{}(v.as_date()));
    case ValueKind::Blob: {
      const auto& b = v.as_blob();
      return mix(h, std::hash<std::string_view>{}(
                        std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
  }
  return h;
}

size_t hash_values(std::span<const Value> values) {
  // Starting from the count makes an empty span hash to 0. Each step mixes into the running hash,
  // so (1, 2) and (2, 1) are folded differently.
  size_t h = values.size();
  for (const auto& v : values) h = mix(h, hash_value(v));
  return h;
}

}  // namespace db_engine
