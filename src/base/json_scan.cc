#include "base/json_scan.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace base::json_detail {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Length of the leading run of bytes in [p, end) that a string holds as they
// are (ASCII from 0x20, except '"' and '\\'), eight bytes at a time.
size_t plain_run(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* start = p;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t q = x ^ (kOnes * '"');
    uint64_t b = x ^ (kOnes * '\\');
    uint64_t special = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((x - kOnes * 0x20) & ~x) | x;
    if (special & kHigh) break;
    p += 8;
  }
  while (p < end) {
    uint8_t c = uint8_t(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return size_t(p - start);
}

// Decimal order of magnitude of the number text [p, end) (the exponent e of
// the first significant digit, d.ddd x 10^e), used only to tell an overflow
// from an underflow when the conversion reports the result out of range.
int64_t magnitude(const char* p, const char* end) {
  if (*p == '-') ++p;
  int64_t int_digits = 0;  // significant digits before the point
  int64_t lead_zeros = 0;  // zeros after the point before the first significant one
  bool seen = false;
  while (p < end && is_digit(*p)) {
    if (*p != '0') seen = true;
    if (seen) ++int_digits;
    ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p)) {
      if (!seen) {
        if (*p != '0')
          seen = true;
        else
          ++lead_zeros;
      }
      ++p;
    }
  }
  int64_t exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    while (p < end && is_digit(*p)) {
      if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
      ++p;
    }
    if (neg) exp = -exp;
  }
  return int_digits > 0 ? exp + int_digits - 1 : exp - lead_zeros - 1;
}

}  // namespace

std::string position_suffix(std::string_view text, size_t consumed) {
  consumed = std::min(consumed, text.size());
  size_t line = 1, line_start = 0;
  for (size_t k = 0; k < consumed; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

NumberScan scan_number(const char* buf, size_t pos, size_t len, bool check_only) {
  NumberScan s;
  size_t i = pos;
  bool neg = false;
  auto fault = [&](NumberFault f, size_t at) {
    s.fault = f;
    s.fault_at = at;
    s.end = at;
    return s;
  };
  if (buf[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= len) return fault(NumberFault::Eof, len);
  uint64_t u = 0;
  bool overflow = false;
  if (buf[i] == '0') {
    ++i;
    if (i < len && is_digit(buf[i])) return fault(NumberFault::Invalid, i);
  } else if (is_digit(buf[i])) {
    while (i < len && is_digit(buf[i])) {
      unsigned d = unsigned(buf[i] - '0');
      if (u > (UINT64_MAX - d) / 10) overflow = true;
      u = u * 10 + d;
      ++i;
    }
  } else {
    return fault(NumberFault::Invalid, i);
  }
  size_t int_digits = i - pos - (neg ? 1 : 0);
  bool is_float = false, has_exp = false;
  if (i < len && buf[i] == '.') {
    ++i;
    if (i >= len) return fault(NumberFault::Eof, len);
    if (!is_digit(buf[i])) return fault(NumberFault::Invalid, i);
    while (i < len && is_digit(buf[i])) ++i;
    is_float = true;
  }
  if (i < len && (buf[i] == 'e' || buf[i] == 'E')) {
    ++i;
    if (i < len && (buf[i] == '+' || buf[i] == '-')) ++i;
    if (i >= len) return fault(NumberFault::Eof, len);
    if (!is_digit(buf[i])) return fault(NumberFault::Invalid, i);
    while (i < len && is_digit(buf[i])) ++i;
    is_float = true;
    has_exp = true;
  }
  s.end = i;
  if (!is_float && !overflow) {
    if (!neg) {
      s.value.kind = JsonNumber::Kind::Unsigned;
      s.value.u = u;
      return s;
    }
    // "-0" reads as the float -0.0 so that its sign survives.
    if (u != 0 && u <= uint64_t(1) << 63) {
      s.value.kind = JsonNumber::Kind::Negative;
      s.value.i = int64_t(0 - u);
      return s;
    }
  }
  s.value.kind = JsonNumber::Kind::Float;
  if (check_only && !has_exp && int_digits <= 308) return s;  // below 1e309: in range
  double d = 0;
  auto r = std::from_chars(buf + pos, buf + i, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude(buf + pos, buf + i) >= 0) return fault(NumberFault::OutOfRange, i - 1);
    d = neg ? -0.0 : 0.0;  // below the smallest subnormal: rounds to zero
  }
  s.value.d = d;
  return s;
}

namespace {

class FaultFinder {
 public:
  FaultFinder(const char* b, size_t n) : b_(b), n_(n) {}

  std::optional<std::string> run();

 private:
  std::string at(std::string_view msg, size_t offset) const {
    return std::string(msg) + position_suffix(std::string_view(b_, n_), offset + 1);
  }
  std::string at_eof(std::string_view msg) const {
    return std::string(msg) + position_suffix(std::string_view(b_, n_), n_);
  }
  void ws() {
    while (i_ < n_ && is_ws(b_[i_])) ++i_;
  }
  std::optional<std::string> string();
  std::optional<std::string> hex4(uint32_t& cp);
  std::optional<std::string> ident(const char* lit);

  const char* b_;
  size_t n_;
  size_t i_ = 0;
};

std::optional<std::string> FaultFinder::hex4(uint32_t& cp) {
  cp = 0;
  for (int k = 0; k < 4; ++k, ++i_) {
    if (i_ >= n_) return at_eof("EOF while parsing a string");
    char c = b_[i_];
    uint32_t v;
    if (c >= '0' && c <= '9')
      v = uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v = uint32_t(c - 'A' + 10);
    else
      return at("invalid escape", i_);
    cp = cp * 16 + v;
  }
  return std::nullopt;
}

std::optional<std::string> FaultFinder::string() {
  ++i_;  // opening quote
  for (;;) {
    i_ += plain_run(b_ + i_, b_ + n_);
    if (i_ >= n_) return at_eof("EOF while parsing a string");
    uint8_t c = uint8_t(b_[i_]);
    if (c == '"') {
      ++i_;
      return std::nullopt;
    }
    if (c == '\\') {
      if (++i_ >= n_) return at_eof("EOF while parsing a string");
      char e = b_[i_];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
          e == 't') {
        ++i_;
        continue;
      }
      if (e != 'u') return at("invalid escape", i_);
      ++i_;
      uint32_t cp;
      if (auto f = hex4(cp)) return f;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return at("lone trailing surrogate in hex escape", i_ - 1);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i_ >= n_) return at_eof("EOF while parsing a string");
        if (b_[i_] != '\\') return at("lone leading surrogate in hex escape", i_);
        if (++i_ >= n_) return at_eof("EOF while parsing a string");
        if (b_[i_] != 'u') return at("lone leading surrogate in hex escape", i_);
        ++i_;
        uint32_t lo;
        if (auto f = hex4(lo)) return f;
        if (lo < 0xDC00 || lo > 0xDFFF) return at("lone leading surrogate in hex escape", i_ - 1);
      }
      continue;
    }
    if (c < 0x20) return at("control character (\\u0000-\\u001F) found while parsing a string", i_);
    if (c < 0x80) {
      ++i_;
      continue;
    }
    // A UTF-8 sequence: the lead byte fixes the length and the range of the
    // first continuation byte (no overlong forms, no surrogates, <= U+10FFFF).
    size_t more;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      more = 1;
    else if (c == 0xE0) {
      more = 2;
      lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC)
      more = 2;
    else if (c == 0xED) {
      more = 2;
      hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF)
      more = 2;
    else if (c == 0xF0) {
      more = 3;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3)
      more = 3;
    else if (c == 0xF4) {
      more = 3;
      hi = 0x8F;
    } else
      return at("invalid UTF-8 in string", i_);
    ++i_;
    for (size_t k = 0; k < more; ++k, ++i_) {
      if (i_ >= n_) return at_eof("EOF while parsing a string");
      uint8_t t = uint8_t(b_[i_]);
      if (t < lo || t > hi) return at("invalid UTF-8 in string", i_);
      lo = 0x80;
      hi = 0xBF;
    }
  }
}

std::optional<std::string> FaultFinder::ident(const char* lit) {
  size_t n = std::strlen(lit);
  for (size_t k = 0; k < n; ++k, ++i_) {
    if (i_ >= n_) return at_eof("EOF while parsing a value");
    if (b_[i_] != lit[k]) return at("expected ident", i_);
  }
  return std::nullopt;
}

std::optional<std::string> FaultFinder::run() {
  char stack[kMaxJsonDepth];
  int depth = 0;
  // The loop alternates between "a value is expected here" and "a value
  // just ended"; `key` marks a value position that must start with a key.
value:
  ws();
  if (i_ >= n_) return at_eof("EOF while parsing a value");
  switch (b_[i_]) {
    case '[':
    case '{': {
      char open = b_[i_];
      if (depth == kMaxJsonDepth) return at("recursion limit exceeded", i_);
      stack[depth++] = open;
      ++i_;
      ws();
      if (i_ >= n_)
        return at_eof(open == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (b_[i_] == (open == '[' ? ']' : '}')) {
        ++i_;
        --depth;
        goto after;
      }
      if (open == '[') goto value;
      goto key;
    }
    case '"':
      if (auto f = string()) return f;
      goto after;
    case 't':
      if (auto f = ident("true")) return f;
      goto after;
    case 'f':
      if (auto f = ident("false")) return f;
      goto after;
    case 'n':
      if (auto f = ident("null")) return f;
      goto after;
    default:
      if (b_[i_] == '-' || is_digit(b_[i_])) {
        NumberScan s = scan_number(b_, i_, n_, true);
        switch (s.fault) {
          case NumberFault::None:
            break;
          case NumberFault::Eof:
            return at_eof("EOF while parsing a value");
          case NumberFault::Invalid:
            return at("invalid number", s.fault_at);
          case NumberFault::OutOfRange:
            return at("number out of range", s.fault_at);
        }
        i_ = s.end;
        goto after;
      }
      return at("expected value", i_);
  }
key:
  // i_ stands on the first byte after '{' or ',' (whitespace skipped).
  if (b_[i_] != '"') return at("key must be a string", i_);
  if (auto f = string()) return f;
  ws();
  if (i_ >= n_) return at_eof("EOF while parsing an object");
  if (b_[i_] != ':') return at("expected `:`", i_);
  ++i_;
  goto value;
after:
  ws();
  if (depth == 0) {
    if (i_ < n_) return at("trailing characters", i_);
    return std::nullopt;
  }
  {
    bool list = stack[depth - 1] == '[';
    if (i_ >= n_) return at_eof(list ? "EOF while parsing a list" : "EOF while parsing an object");
    char c = b_[i_];
    if (c == (list ? ']' : '}')) {
      ++i_;
      --depth;
      goto after;
    }
    if (c != ',') return at(list ? "expected `,` or `]`" : "expected `,` or `}`", i_);
    ++i_;
    ws();
    if (i_ >= n_) return at_eof("EOF while parsing a value");
    if (b_[i_] == (list ? ']' : '}')) return at("trailing comma", i_);
    if (list) goto value;
    goto key;
  }
}

}  // namespace

std::optional<std::string> find_fault(const char* buf, size_t len) {
  return FaultFinder(buf, len).run();
}

}  // namespace base::json_detail
