// Exact three-way comparisons between 64-bit integers and doubles, used by
// the value order and the JSON document order. NaN orders after every other
// number and equals NaN; -0.0 equals 0.0. Results are -1, 0 or 1.
#pragma once

#include <cmath>
#include <cstdint>

namespace db_engine {

inline int cmp_i64(int64_t a, int64_t b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

inline int cmp_f64(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : na ? 1 : -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

inline int cmp_i64_f64(int64_t i, double d) {
  if (std::isnan(d)) return -1;
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  int64_t t = static_cast<int64_t>(d);  // truncates; exact for |d| < 2^63
  if (i != t) return i < t ? -1 : 1;
  double frac = d - static_cast<double>(t);
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

inline int cmp_u64_f64(uint64_t u, double d) {
  if (std::isnan(d)) return -1;
  if (d < 0) return 1;
  if (d >= 18446744073709551616.0) return -1;
  uint64_t t = static_cast<uint64_t>(d);
  if (u != t) return u < t ? -1 : 1;
  double frac = d - static_cast<double>(t);
  return frac > 0 ? -1 : 0;
}

}  // namespace db_engine
