#include "base/float_chars.h"

#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace base {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

}  // namespace

std::from_chars_result parse_double_strtod(const char* first, const char* last, double& value,
                                           std::chars_format fmt) {
  // The extent of the number, as from_chars takes it: an optional '-',
  // digits with at most one '.', at least one digit, and (not in fixed
  // format) an exponent when one with digits follows.
  const char* p = first;
  if (p != last && *p == '-') ++p;
  bool nonzero = false;
  size_t digits = 0;
  for (; p != last && is_digit(*p); ++p, ++digits) nonzero |= *p != '0';
  if (p != last && *p == '.') {
    ++p;
    for (; p != last && is_digit(*p); ++p, ++digits) nonzero |= *p != '0';
  }
  if (digits == 0) return {first, std::errc::invalid_argument};
  if (fmt != std::chars_format::fixed && p != last && (*p == 'e' || *p == 'E')) {
    const char* e = p + 1;
    if (e != last && (*e == '+' || *e == '-')) ++e;
    if (e != last && is_digit(*e)) {
      while (e != last && is_digit(*e)) ++e;
      p = e;
    }
  }
  // strtod wants a terminated string; numbers are short, so most fit here.
  char small[64];
  std::string large;
  const size_t n = size_t(p - first);
  const char* text = small;
  if (n < sizeof small) {
    std::copy(first, p, small);
    small[n] = '\0';
  } else {
    large.assign(first, p);
    text = large.c_str();
  }
  double d = strtod_l(text, nullptr, c_locale());
  if (std::isinf(d) || (d == 0 && nonzero)) return {p, std::errc::result_out_of_range};
  value = d;
  return {p, std::errc()};
}

std::from_chars_result parse_double(const char* first, const char* last, double& value,
                                    std::chars_format fmt) {
#if defined(__cpp_lib_to_chars)
  return std::from_chars(first, last, value, fmt);
#else
  return parse_double_strtod(first, last, value, fmt);
#endif
}

}  // namespace base
