#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/base64.h"
#include "base/json_escapes.h"

namespace base {
namespace {

// For the bytes a JSON string cannot hold as they are: whether it needs an
// escape, and the letter of its two-character escape (0: written \u00XX).
struct EscapeTable {
  bool needs[256] = {};
  char letter[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) needs[c] = true;
    needs[uint8_t('"')] = true;
    needs[uint8_t('\\')] = true;
    for (auto e : json_detail::kShortEscapes) letter[uint8_t(e.byte)] = e.letter;
  }
};
constexpr EscapeTable kEscape;

// Writes the escape of c (at most six bytes) at d; returns its end.
char* write_escape(char* d, uint8_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  d[0] = '\\';
  if (char l = kEscape.letter[c]) {
    d[1] = l;
    return d + 2;
  }
  d[1] = 'u';
  d[2] = '0';
  d[3] = '0';
  d[4] = kHex[c >> 4];
  d[5] = kHex[c & 15];
  return d + 6;
}

void append_escape(std::string& out, uint8_t c) {
  char e[6];
  out.append(e, size_t(write_escape(e, c) - e));
}

// Shortest round-trip text; ".0" is added when the text would read back as
// an integer, so the number keeps its float category.
template <typename F>
void append_float_text(std::string& out, F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  size_t n = size_t(r.ptr - buf);
  bool integral = std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr;
  out.append(buf, n);
  if (integral) out.append(".0");
}

const char* non_finite_name(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

// True if any of the eight bytes of x is below 0x20, '"' or '\\' (may also
// flag bytes after a true hit, which only sends the word to the byte loop).
inline bool word_needs_escape(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t q = x ^ (kOnes * '"');
  uint64_t b = x ^ (kOnes * '\\');
  return ((((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((x - kOnes * 0x20) & ~x)) & kHigh) != 0;
}

// The first byte in [p, end) that needs an escape (below 0x20, '"', '\\'),
// or end.
inline const uint8_t* find_escape(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    const unsigned mask =
        unsigned(_mm_movemask_epi8(_mm_or_si128(ctl, _mm_or_si128(quote, slash))));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if (word_needs_escape(x)) break;
    p += 8;
  }
  while (p != end && !kEscape.needs[*p]) ++p;
  return p;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* end = p + s.size();
  while (true) {
    const uint8_t* q = find_escape(p, end);
    out.append(reinterpret_cast<const char*>(p), size_t(q - p));
    if (q == end) break;
    append_escape(out, *q);
    p = q + 1;
  }
  out.push_back('"');
}

void append_json_string(JsonOut& out, std::string_view s) {
  // Room for the quotes and every byte as it is; an escape makes room for
  // its extra bytes when it comes.
  out.reserve(s.size() + 2);
  char* d = out.pos();
  *d++ = '"';
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* end = p + s.size();
  while (true) {
    const uint8_t* q = find_escape(p, end);
    if (q != p) std::memcpy(d, p, size_t(q - p));
    d += q - p;
    if (q == end) break;
    out.set_pos(d);
    out.reserve(6 + size_t(end - q));  // the escape, the rest, the quote
    d = write_escape(out.pos(), *q);
    p = q + 1;
  }
  *d++ = '"';
  out.set_pos(d);
}

void JsonOut::grow(size_t n) {
  size_t used = size();
  size_t step = std::max({n, used - start_, size_t(256)});
  s_.resize(used + step);
  p_ = s_.data() + used;
  end_ = s_.data() + s_.size();
}

void append_json_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

void append_json_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

void append_json_double(std::string& out, double v) {
  append_float_text(out, v);
}
void append_json_float(std::string& out, float v) {
  append_float_text(out, v);
}

void JsonWriter::key(std::string_view name) {
  comma();
  append_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
  maybe_flush();
}

void JsonWriter::write_string(std::string_view s) {
  comma();
  append_json_string(out_, s);
  done();
}

void JsonWriter::write_b64(ByteView bytes) {
  comma();
  out_.push_back('"');
  append_b64(out_, bytes);
  out_.push_back('"');
  done();
}

void JsonWriter::write_u64(uint64_t v) {
  comma();
  append_json_u64(out_, v);
  done();
}

void JsonWriter::write_i64(int64_t v) {
  comma();
  append_json_i64(out_, v);
  done();
}

template <typename F>
Result<void, std::string> JsonWriter::write_finite(F v) {
  if (!std::isfinite(v))
    return err(std::string("cannot write non-finite float `") + non_finite_name(v) + "`");
  comma();
  append_float_text(out_, v);
  done();
  return Ok{};
}

Result<void, std::string> JsonWriter::write_double(double v) {
  return write_finite(v);
}

Result<void, std::string> JsonWriter::write_float(float v) {
  return write_finite(v);
}

void JsonWriter::write_raw(std::string_view json_value) {
  comma();
  out_.append(json_value);
  done();
}

void JsonWriter::flush() {
  if (!sink_failed_ && !out_.empty()) {
    auto r = sink_(std::string_view(out_));
    if (!r.ok()) {
      sink_failed_ = true;
      sink_error_ = std::move(r).error();
    }
  }
  out_.clear();
}

Result<void, std::string> JsonWriter::finish() {
  if (sink_) flush();
  if (sink_failed_) return err(sink_error_);
  return Ok{};
}

}  // namespace base
