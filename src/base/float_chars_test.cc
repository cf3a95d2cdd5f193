// parse_double's strtod path against the C++ library's from_chars (which
// this build has): the same extent, error and bits for every text, so that a
// build on a C++ library without floating-point from_chars reads numbers
// exactly as this one does.
#include "base/float_chars.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

struct Outcome {
  ptrdiff_t used;
  std::errc ec;
  uint64_t bits;
};

uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

Outcome via_strtod(const std::string& s, std::chars_format fmt) {
  double d = 42.5;
  auto r = parse_double_strtod(s.data(), s.data() + s.size(), d, fmt);
  return {r.ptr - s.data(), r.ec, bits_of(d)};
}

Outcome via_library(const std::string& s, std::chars_format fmt) {
  double d = 42.5;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, fmt);
  return {r.ptr - s.data(), r.ec, bits_of(d)};
}

void expect_same(const std::string& s, std::chars_format fmt) {
  Outcome a = via_strtod(s, fmt);
  Outcome b = via_library(s, fmt);
  EXPECT_EQ(a.used, b.used) << '"' << s << '"';
  EXPECT_EQ(int(a.ec), int(b.ec)) << '"' << s << '"';
  EXPECT_EQ(a.bits, b.bits) << '"' << s << '"';
}

TEST(ParseDouble, StrtodPathMatchesFromCharsOnEdgeTexts) {
  const std::vector<std::string> texts = {
      "0", "-0", "0.0", "-0.0", "1", "-1", "12.5", "7.", ".5", "-.5", "00012.50000", "1e5", "1E5",
      "1e+5", "1e-5", "-2.5e-3", "1e", "1e+", "1e-", "1ex", "1.5e3x", "12abc", "", "-", ".", "-.",
      "+1", " 1", "e5", "abc",
      // Halfway cases and the ends of the double range.
      "9007199254740993", "9007199254740992.5", "2.2250738585072014e-308",
      "2.2250738585072011e-308", "4.9406564584124654e-324", "2.4703282292062328e-324",
      "2.4703282292062327e-324", "1e-324", "-1e-400", "1e-400", "1.7976931348623157e308",
      "1.7976931348623158e308", "1.7976931348623159e308", "1e309", "-1e309", "1e400", "0e999999",
      "0.000000e-999999", "123456789012345678901234567890",
      // Longer than the stack buffer.
      "0." + std::string(80, '0') + "1", std::string(70, '9') + ".5e-3", std::string(400, '1'),
      "1." + std::string(100, '3') + "e-300"};
  for (const auto& s : texts) {
    expect_same(s, std::chars_format::general);
    expect_same(s, std::chars_format::fixed);
  }
}

TEST(ParseDouble, StrtodPathRoundTripsRandomDoubles) {
  std::mt19937_64 rng(20240601);
  char buf[64];
  for (int i = 0; i < 20000; ++i) {
    uint64_t b = rng();
    double d;
    std::memcpy(&d, &b, sizeof d);
    if (!std::isfinite(d)) continue;
    // The shortest form, and one with every digit, each in both notations.
    for (auto fmt : {std::chars_format::general, std::chars_format::scientific}) {
      auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
      expect_same(std::string(buf, r.ptr), std::chars_format::general);
    }
    int n = std::snprintf(buf, sizeof buf, "%.17g", d);
    expect_same(std::string(buf, size_t(n)), std::chars_format::general);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace base
