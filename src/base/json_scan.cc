#include "base/json_scan.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/float_chars.h"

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

namespace {

// The steps of scan_number: each advances `i` over its part of the number
// text or records the fault in `s` and returns false.
bool number_fault(NumberScan& s, NumberFault f, size_t at) {
  s.fault = f;
  s.fault_at = at;
  s.end = at;
  return false;
}

// The integer part at buf[i]: a lone 0 or digits not starting with 0, its
// value accumulated in `u` (`overflow` set once it passes u64).
inline bool scan_integer_part(const char* buf, size_t& i, size_t len, uint64_t& u, bool& overflow,
                              NumberScan& s) {
  if (i >= len) return number_fault(s, NumberFault::Eof, len);
  if (buf[i] == '0') {
    ++i;
    if (i < len && is_digit(buf[i])) return number_fault(s, NumberFault::Invalid, i);
    return true;
  }
  if (!is_digit(buf[i])) return number_fault(s, NumberFault::Invalid, i);
  while (i < len && is_digit(buf[i])) {
    unsigned d = unsigned(buf[i] - '0');
    if (u > (UINT64_MAX - d) / 10) overflow = true;
    u = u * 10 + d;
    ++i;
  }
  return true;
}

// The digits a fraction's '.' or an exponent's 'e' (and sign) require: at
// least one.
inline bool scan_required_digits(const char* buf, size_t& i, size_t len, NumberScan& s) {
  if (i >= len) return number_fault(s, NumberFault::Eof, len);
  if (!is_digit(buf[i])) return number_fault(s, NumberFault::Invalid, i);
  while (i < len && is_digit(buf[i])) ++i;
  return true;
}

// An integer without fraction or exponent keeps its category when it fits:
// u64, or i64 when negative ("-0" reads as the float -0.0 so that its sign
// survives). Returns false when it becomes a float.
inline bool integer_value(uint64_t u, bool neg, JsonNumber& value) {
  if (!neg) {
    value.kind = JsonNumber::Kind::Unsigned;
    value.u = u;
    return true;
  }
  if (u != 0 && u <= uint64_t(1) << 63) {
    value.kind = JsonNumber::Kind::Negative;
    value.i = int64_t(0 - u);
    return true;
  }
  return false;
}

// The float value of the number text [buf + pos, buf + end); out of range
// is a fault when the magnitude is too large, zero when too small.
inline void float_value(const char* buf, size_t pos, size_t end, bool neg, NumberScan& s) {
  double d = 0;
  auto r = parse_double(buf + pos, buf + end, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude(buf + pos, buf + end) >= 0) {
      number_fault(s, NumberFault::OutOfRange, end - 1);
      return;
    }
    d = neg ? -0.0 : 0.0;  // below the smallest subnormal: rounds to zero
  }
  s.value.d = d;
}

}  // namespace

NumberScan scan_number(const char* buf, size_t pos, size_t len, bool check_only) {
  NumberScan s;
  size_t i = pos;
  bool neg = buf[i] == '-';
  if (neg) ++i;
  uint64_t u = 0;
  bool overflow = false;
  if (!scan_integer_part(buf, i, len, u, overflow, s)) return s;
  size_t int_digits = i - pos - (neg ? 1 : 0);
  bool is_float = false, has_exp = false;
  if (i < len && buf[i] == '.') {
    ++i;
    if (!scan_required_digits(buf, i, len, s)) return s;
    is_float = true;
  }
  if (i < len && (buf[i] == 'e' || buf[i] == 'E')) {
    ++i;
    if (i < len && (buf[i] == '+' || buf[i] == '-')) ++i;
    if (!scan_required_digits(buf, i, len, s)) return s;
    is_float = has_exp = true;
  }
  s.end = i;
  if (!is_float && !overflow && integer_value(u, neg, s.value)) return s;
  s.value.kind = JsonNumber::Kind::Float;
  if (check_only && !has_exp && int_digits <= 308) return s;  // below 1e309: in range
  float_value(buf, pos, i, neg, s);
  return s;
}

namespace {

// A UTF-8 lead byte fixes the sequence's length and the range of its first
// continuation byte (no overlong forms, no surrogates, nothing past
// U+10FFFF); the others are 0x80-0xBF. `more` is 0 for a byte that leads
// nothing.
struct Utf8Lead {
  uint8_t more, lo, hi;
};
Utf8Lead utf8_lead(uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  return {0, 0, 0};
}

// Walks the text as a state machine of three steps: a value is expected, a
// key is expected (after '{' or ','), or a value just ended. Each step and
// each of its parts returns false once it has recorded the first fault.
class FaultFinder {
 public:
  FaultFinder(const char* b, size_t n) : b_(b), n_(n) {}

  std::optional<std::string> run();

 private:
  enum class Step : uint8_t { Value, Key, After, End };

  bool at(std::string_view msg, size_t offset) {
    fault_ = std::string(msg) + position_suffix(std::string_view(b_, n_), offset + 1);
    return false;
  }
  bool at_eof(std::string_view msg) {
    fault_ = std::string(msg) + position_suffix(std::string_view(b_, n_), n_);
    return false;
  }
  void ws() {
    while (i_ < n_ && is_ws(b_[i_])) ++i_;
  }
  bool value(Step& next);
  bool open(Step& next);
  bool scalar();
  bool number();
  bool key(Step& next);
  bool after(Step& next);
  bool string();
  bool escape();
  bool utf8_sequence();
  bool hex4(uint32_t& cp);
  bool ident(const char* lit);

  const char* b_;
  size_t n_;
  size_t i_ = 0;
  char stack_[kMaxJsonDepth];  // the open containers, '[' or '{'
  int depth_ = 0;
  std::optional<std::string> fault_;
};

std::optional<std::string> FaultFinder::run() {
  Step next = Step::Value;
  bool ok = true;
  while (ok && next != Step::End) {
    switch (next) {
      case Step::Value:
        ok = value(next);
        break;
      case Step::Key:
        ok = key(next);
        break;
      case Step::After:
        ok = after(next);
        break;
      case Step::End:
        break;
    }
  }
  return std::move(fault_);
}

// A value is expected: a container opens, or a scalar is read whole.
[[gnu::always_inline]] inline bool FaultFinder::value(Step& next) {
  ws();
  if (i_ >= n_) return at_eof("EOF while parsing a value");
  if (b_[i_] == '[' || b_[i_] == '{') return open(next);
  next = Step::After;
  return scalar();
}

// i_ stands on '[' or '{': an empty container ends at once, else its first
// value or key follows.
[[gnu::always_inline]] inline bool FaultFinder::open(Step& next) {
  const bool list = b_[i_] == '[';
  if (depth_ == kMaxJsonDepth) return at("recursion limit exceeded", i_);
  stack_[depth_++] = b_[i_];
  ++i_;
  ws();
  if (i_ >= n_) return at_eof(list ? "EOF while parsing a list" : "EOF while parsing an object");
  if (b_[i_] == (list ? ']' : '}')) {
    ++i_;
    --depth_;
    next = Step::After;
    return true;
  }
  next = list ? Step::Value : Step::Key;
  return true;
}

[[gnu::always_inline]] inline bool FaultFinder::scalar() {
  switch (b_[i_]) {
    case '"':
      return string();
    case 't':
      return ident("true");
    case 'f':
      return ident("false");
    case 'n':
      return ident("null");
    default:
      if (b_[i_] == '-' || is_digit(b_[i_])) return number();
      return at("expected value", i_);
  }
}

bool FaultFinder::number() {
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
  return true;
}

// i_ stands on the first byte after '{' or ',' (whitespace skipped): a key,
// then ':' and the value.
[[gnu::always_inline]] inline bool FaultFinder::key(Step& next) {
  if (b_[i_] != '"') return at("key must be a string", i_);
  if (!string()) return false;
  ws();
  if (i_ >= n_) return at_eof("EOF while parsing an object");
  if (b_[i_] != ':') return at("expected `:`", i_);
  ++i_;
  next = Step::Value;
  return true;
}

// A value just ended: at the top only whitespace may follow, inside a
// container its end or a ',' and the next value or key.
[[gnu::always_inline]] inline bool FaultFinder::after(Step& next) {
  ws();
  if (depth_ == 0) {
    next = Step::End;
    return i_ >= n_ || at("trailing characters", i_);
  }
  bool list = stack_[depth_ - 1] == '[';
  if (i_ >= n_) return at_eof(list ? "EOF while parsing a list" : "EOF while parsing an object");
  char c = b_[i_];
  if (c == (list ? ']' : '}')) {
    ++i_;
    --depth_;
    next = Step::After;
    return true;
  }
  if (c != ',') return at(list ? "expected `,` or `]`" : "expected `,` or `}`", i_);
  ++i_;
  ws();
  if (i_ >= n_) return at_eof("EOF while parsing a value");
  if (b_[i_] == (list ? ']' : '}')) return at("trailing comma", i_);
  next = list ? Step::Value : Step::Key;
  return true;
}

// i_ stands on the opening quote.
bool FaultFinder::string() {
  ++i_;
  for (;;) {
    i_ += plain_run(b_ + i_, b_ + n_);
    if (i_ >= n_) return at_eof("EOF while parsing a string");
    uint8_t c = uint8_t(b_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      if (!escape()) return false;
    } else if (c < 0x20) {
      return at("control character (\\u0000-\\u001F) found while parsing a string", i_);
    } else if (c < 0x80) {
      ++i_;
    } else if (!utf8_sequence()) {
      return false;
    }
  }
}

// i_ stands on a backslash: a one-letter escape or \uXXXX, a leading
// surrogate only with its trailing one.
bool FaultFinder::escape() {
  if (++i_ >= n_) return at_eof("EOF while parsing a string");
  char e = b_[i_];
  if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
      e == 't') {
    ++i_;
    return true;
  }
  if (e != 'u') return at("invalid escape", i_);
  ++i_;
  uint32_t cp;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return at("lone trailing surrogate in hex escape", i_ - 1);
  if (cp < 0xD800 || cp > 0xDBFF) return true;
  if (i_ >= n_) return at_eof("EOF while parsing a string");
  if (b_[i_] != '\\') return at("lone leading surrogate in hex escape", i_);
  if (++i_ >= n_) return at_eof("EOF while parsing a string");
  if (b_[i_] != 'u') return at("lone leading surrogate in hex escape", i_);
  ++i_;
  uint32_t lo;
  if (!hex4(lo)) return false;
  if (lo < 0xDC00 || lo > 0xDFFF) return at("lone leading surrogate in hex escape", i_ - 1);
  return true;
}

// i_ stands on a byte from 0x80: a whole UTF-8 sequence.
bool FaultFinder::utf8_sequence() {
  Utf8Lead lead = utf8_lead(uint8_t(b_[i_]));
  if (lead.more == 0) return at("invalid UTF-8 in string", i_);
  ++i_;
  uint8_t lo = lead.lo, hi = lead.hi;
  for (size_t k = 0; k < lead.more; ++k, ++i_) {
    if (i_ >= n_) return at_eof("EOF while parsing a string");
    uint8_t t = uint8_t(b_[i_]);
    if (t < lo || t > hi) return at("invalid UTF-8 in string", i_);
    lo = 0x80;
    hi = 0xBF;
  }
  return true;
}

bool FaultFinder::hex4(uint32_t& cp) {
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
  return true;
}

bool FaultFinder::ident(const char* lit) {
  size_t n = std::strlen(lit);
  for (size_t k = 0; k < n; ++k, ++i_) {
    if (i_ >= n_) return at_eof("EOF while parsing a value");
    if (b_[i_] != lit[k]) return at("expected ident", i_);
  }
  return true;
}

}  // namespace

std::optional<std::string> find_fault(const char* buf, size_t len) {
  return FaultFinder(buf, len).run();
}

}  // namespace base::json_detail
