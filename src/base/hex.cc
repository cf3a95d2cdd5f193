#include "base/hex.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// The two digits of every byte value: one 2-byte copy per input byte instead
// of two shifts and two lookups (hex encoding of large media results is on
// the hot path).
struct DigitPairs {
  char pairs[512];
  constexpr DigitPairs() : pairs() {
    for (int b = 0; b < 256; ++b) {
      pairs[2 * b] = kDigits[b >> 4];
      pairs[2 * b + 1] = kDigits[b & 15];
    }
  }
};
constexpr DigitPairs kPairs;

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void append_hex(std::string& out, ByteView bytes) {
  size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  const uint8_t* in = bytes.data();
  size_t n = bytes.size();
#if defined(__SSE2__)
  // 16 bytes at a time: split into nibbles, turn each into its digit
  // ('0' + n, plus 39 more for a-f), and interleave high and low digits.
  const __m128i low_mask = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i letter_gap = _mm_set1_epi8('a' - '0' - 10);
  for (; n >= 16; n -= 16, in += 16, p += 32) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low_mask);
    __m128i lo = _mm_and_si128(v, low_mask);
    hi = _mm_add_epi8(_mm_add_epi8(hi, zero_char),
                      _mm_and_si128(_mm_cmpgt_epi8(hi, nine), letter_gap));
    lo = _mm_add_epi8(_mm_add_epi8(lo, zero_char),
                      _mm_and_si128(_mm_cmpgt_epi8(lo, nine), letter_gap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi8(hi, lo));
  }
#endif
  for (uint8_t b : std::span<const uint8_t>(in, n)) {
    std::memcpy(p, &kPairs.pairs[2 * b], 2);
    p += 2;
  }
}

std::string encode_hex(ByteView bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::optional<Bytes> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

}  // namespace base
