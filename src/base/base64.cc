#include "base/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define BASE64_SSSE3 1
#endif

namespace base {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[uint8_t(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

// Every 12-bit group as its two output characters: one 2-byte copy per six
// input bits pair instead of two lookups (snapshots hold megabytes of blobs).
struct PairTable {
  char pairs[4096 * 2];
  constexpr PairTable() : pairs() {
    for (int v = 0; v < 4096; ++v) {
      pairs[2 * v] = kAlphabet[v >> 6];
      pairs[2 * v + 1] = kAlphabet[v & 63];
    }
  }
};
constexpr PairTable kPairTable;

#if defined(BASE64_SSSE3)
namespace {

// Twelve input bytes to sixteen characters per step, for as long as sixteen
// input bytes can be loaded; returns the input bytes consumed (a multiple of
// 3). The six-bit groups are spread into bytes with shuffles and
// multiplications, and each group's character is the group plus an offset
// picked by a table lookup on its range (A-Z, a-z, 0-9, '+', '/').
__attribute__((target("ssse3"))) size_t encode_blocks_ssse3(const uint8_t* src, size_t n,
                                                            char* dst) {
  const __m128i shuf = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i shift_lut =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, dst += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    in = _mm_shuffle_epi8(in, shuf);
    const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
    const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
    const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
    const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(t1, t3);
    __m128i r = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    const __m128i less = _mm_cmpgt_epi8(_mm_set1_epi8(26), idx);
    r = _mm_or_si128(r, _mm_and_si128(less, _mm_set1_epi8(13)));
    r = _mm_add_epi8(_mm_shuffle_epi8(shift_lut, r), idx);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), r);
  }
  return i;
}

// Sixteen characters to twelve bytes per step while at least 24 characters
// remain (the store writes sixteen bytes, and the output has room for them
// only then); returns the characters consumed (a multiple of 16). A block
// holding anything outside the alphabet ('=' included) stops the loop, and
// the group-by-group decoder takes over from there with its own checks.
// Characters are checked and mapped by table lookups on their high and low
// nibbles; the 6-bit values are then packed with multiply-adds.
__attribute__((target("ssse3"))) size_t decode_blocks_ssse3(const uint8_t* src, size_t n,
                                                            uint8_t* dst) {
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i mask_2f = _mm_set1_epi8(0x2f);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 24 <= n; i += 16, dst += 12) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(in, 4), mask_2f);
    const __m128i lo_nibbles = _mm_and_si128(in, mask_2f);
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
    // A character outside the alphabet has a bit set in both lookups.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xFFFF)
      break;
    const __m128i eq_2f = _mm_cmpeq_epi8(in, mask_2f);
    in = _mm_add_epi8(in, _mm_shuffle_epi8(lut_roll, _mm_add_epi8(eq_2f, hi_nibbles)));
    // Four 6-bit values to three bytes, in each 32-bit lane.
    const __m128i ab_bc = _mm_maddubs_epi16(in, _mm_set1_epi32(0x01400140));
    const __m128i abc = _mm_madd_epi16(ab_bc, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(abc, pack));
  }
  return i;
}

// CPUID leaf 1, ECX bit 9. Asked directly rather than through
// __builtin_cpu_supports, whose CPU model table lives in libgcc and is
// missing from other compiler runtimes.
bool have_ssse3() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_SSSE3) != 0;
  }();
  return yes;
}

}  // namespace
#endif

void append_b64(std::string& out, ByteView in) {
  size_t at = out.size();
  out.resize(at + (in.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  const uint8_t* src = in.data();
  size_t i = 0;
#if defined(BASE64_SSSE3)
  if (in.size() >= 16 && have_ssse3()) {
    i = encode_blocks_ssse3(src, in.size(), p);
    p += i / 3 * 4;
  }
#endif
  for (; i + 3 <= in.size(); i += 3, p += 4) {
    uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
    std::memcpy(p, &kPairTable.pairs[2 * (v >> 12)], 2);
    std::memcpy(p + 2, &kPairTable.pairs[2 * (v & 4095)], 2);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(src[i]) << 16;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = '=';
  }
}

std::string encode_b64(ByteView bytes) {
  std::string out;
  append_b64(out, bytes);
  return out;
}

Result<Bytes, std::string> decode_b64(std::string_view text) {
  if (text.size() % 4 != 0) return err(std::string("Invalid base64 length"));
  Bytes out(text.size() / 4 * 3);
  uint8_t* p = out.data();
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
#if defined(BASE64_SSSE3)
  if (text.size() >= 24 && have_ssse3()) {
    i = decode_blocks_ssse3(t, text.size(), p);
    p += i / 4 * 3;
  }
#endif
  for (; i < text.size(); i += 4) {
    int c1 = kTable[t[i]], c2 = kTable[t[i + 1]];
    unsigned char r3 = t[i + 2], r4 = t[i + 3];
    int c3 = kTable[r3], c4 = kTable[r4];
    // The common group: four alphabet characters.
    if ((c1 | c2 | c3 | c4) >= 0) {
      uint32_t v = uint32_t(c1) << 18 | uint32_t(c2) << 12 | uint32_t(c3) << 6 | uint32_t(c4);
      p[0] = uint8_t(v >> 16);
      p[1] = uint8_t(v >> 8);
      p[2] = uint8_t(v);
      p += 3;
      continue;
    }
    if (c1 < 0 || c2 < 0) return err(std::string("Invalid base64 char"));
    // Padding may stand in any group; "=" counts as zero bits.
    if (r3 == '=') c3 = 0;
    if (r4 == '=') c4 = 0;
    if (c3 < 0 || c4 < 0) return err(std::string("Invalid base64 char"));
    uint32_t v = uint32_t(c1) << 18 | uint32_t(c2) << 12 | uint32_t(c3) << 6 | uint32_t(c4);
    *p++ = uint8_t(v >> 16);
    if (r3 != '=') *p++ = uint8_t(v >> 8);
    if (r4 != '=') *p++ = uint8_t(v);
  }
  out.resize(size_t(p - out.data()));
  return out;
}

}  // namespace base
