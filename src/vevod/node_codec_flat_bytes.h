// Byte-level helpers of the flat decoder: word loads, the ASCII test, UTF-8
// to UTF-16, short equality without a call, and the hash of its table of
// short strings. Every load stays within the bytes it is given. Internal to
// src/vevod (static inline: each user gets its own copy, inlined as the
// decoder's inner loops need).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vevod_engine::flat_bytes {

static inline uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
static inline uint32_t load32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

[[gnu::always_inline]] static inline bool all_ascii(const uint8_t* s, size_t n) {
  if (n >= 8) {
    uint64_t acc = load64(s + n - 8);
    for (size_t i = 0; i + 8 <= n; i += 8) acc |= load64(s + i);
    return (acc & 0x8080808080808080ull) == 0;
  }
  if (n >= 4) return ((load32(s) | load32(s + n - 4)) & 0x80808080u) == 0;
  uint32_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= s[i];
  return acc < 0x80;
}

// Appends well-formed UTF-8 (already checked) as UTF-16 at `out`; returns
// the units written (never more than the bytes read).
static inline uint32_t put_utf16(char16_t* out, const uint8_t* p, size_t n) {
  char16_t* start = out;
  const uint8_t* end = p + n;
  while (p < end) {
    uint32_t c = *p;
    if (c < 0x80) {
      ++p;
    } else if (c < 0xE0) {
      c = ((c & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if (c < 0xF0) {
      c = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      p += 3;
    } else {
      c = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      p += 4;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(c);
    }
  }
  return static_cast<uint32_t>(out - start);
}

// Equality of two strings of at least 4 bytes: whole words, the last one
// overlapping the word before it.
[[gnu::always_inline]] static inline bool same_from4(const uint8_t* a, const uint8_t* b,
                                                     uint32_t n) {
  if (n >= 8) {
    uint32_t i = 0;
    for (; i + 8 < n; i += 8)
      if (load64(a + i) != load64(b + i)) return false;
    return load64(a + n - 8) == load64(b + n - 8);
  }
  return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
}

// Equality of two strings of 2 to 63 bytes, without a call (for 2 or 3
// bytes the first, middle and last byte are all of them).
static inline bool same_short(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (n >= 4) return same_from4(a, b, n);
  return a[0] == b[0] && a[n - 1] == b[n - 1] && a[n / 2] == b[n / 2];
}

// Equality of two strings of any length, without a call for short ones.
[[gnu::always_inline]] static inline bool same_bytes(const uint8_t* a, const uint8_t* b,
                                                     uint32_t n) {
  if (n >= 4) return same_from4(a, b, n);
  for (uint32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A hash of the n bytes at s (n >= 1) in `bits` bits, for the table of
// short strings; it reads no byte outside them.
static inline uint32_t short_hash(const uint8_t* s, uint32_t n, unsigned bits) {
  uint64_t a, b;
  if (n >= 8) {
    a = load64(s);
    b = load64(s + n - 8);
    if (n > 16) a ^= (load64(s + 8) << 17) | (load64(s + 8) >> 47);
  } else if (n >= 4) {
    a = load32(s);
    b = load32(s + n - 4);
  } else {
    a = s[0] | (uint32_t(s[n - 1]) << 8);
    b = s[n / 2];
  }
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + n) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<uint32_t>(h >> (64 - bits));
}

}  // namespace vevod_engine::flat_bytes
