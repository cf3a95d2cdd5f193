// Greedy LZ77 over a hash table of 3-byte prefixes, coded with the fixed
// Huffman code of deflate (RFC 1951, 3.2.6). The codes are kept bit-reversed,
// since deflate sends Huffman codes most significant bit first into a
// least-significant-bit-first stream; a length's code and its extra bits
// are precomputed as one bit string.
#include "vevod/node_codec_small_deflate.h"

#include <libdeflate.h>

#include <bit>
#include <cstring>

namespace vevod_engine {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the bit writer stores little-endian words");

struct Code {
  uint32_t bits = 0;
  uint32_t len = 0;
};

constexpr uint32_t reverse_bits(uint32_t code, uint32_t len) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
  return r;
}

// The fixed code of literal/length symbol `s` (0..287).
constexpr Code fixed_code(uint32_t s) {
  if (s < 144) return {reverse_bits(0x30 + s, 8), 8};
  if (s < 256) return {reverse_bits(0x190 + (s - 144), 9), 9};
  if (s < 280) return {reverse_bits(s - 256, 7), 7};
  return {reverse_bits(0xc0 + (s - 280), 8), 8};
}

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

struct Tables {
  Code literal[256];
  Code length[259];        // match length 3..258: symbol code, then extra bits
  uint32_t dist_code[30];  // reversed 5-bit distance codes
};

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t s = 0; s < 256; ++s) t.literal[s] = fixed_code(s);
  for (uint32_t len = 3; len <= 258; ++len) {
    uint32_t i = 28;
    while (kLengthBase[i] > len) --i;
    Code c = fixed_code(257 + i);
    t.length[len] = {c.bits | ((len - kLengthBase[i]) << c.len), c.len + kLengthExtra[i]};
  }
  for (uint32_t d = 0; d < 30; ++d) t.dist_code[d] = reverse_bits(d, 5);
  return t;
}

constexpr Tables kTables = make_tables();
constexpr Code kEndOfBlock = fixed_code(256);

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bits into 32-bit little-endian words; at most 32 bits are added per call
// and the buffer is flushed below 32 after each.
struct BitWriter {
  uint8_t* out;
  uint64_t buf = 0;
  uint32_t count = 0;
  void put(uint32_t bits, uint32_t len) {
    buf |= uint64_t(bits) << count;
    count += len;
    if (count >= 32) {
      uint32_t word = static_cast<uint32_t>(buf);
      std::memcpy(out, &word, 4);
      out += 4;
      buf >>= 32;
      count -= 32;
    }
  }
  uint8_t* finish() {
    while (count > 0) {
      *out++ = static_cast<uint8_t>(buf);
      buf >>= 8;
      count = count >= 8 ? count - 8 : 0;
    }
    return out;
  }
};

// Length of the common prefix of a and b, up to `limit` bytes.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t n = 0;
  while (n + 8 <= limit) {
    uint64_t x = load64(a + n) ^ load64(b + n);
    if (x != 0) return n + (static_cast<uint32_t>(std::countr_zero(x)) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// The fixed-Huffman block of in[0, n) at `out`; returns its end.
uint8_t* fixed_block(const uint8_t* in, size_t n, uint8_t* out) {
  BitWriter w{out};
  w.put(1 | (1u << 1), 3);  // BFINAL, BTYPE = 01 (fixed Huffman)
  // Positions + 1 of the last 3-byte prefix seen per hash (0: none); the
  // table is sized to the input so clearing it costs little.
  uint16_t table[1 << 12];
  uint32_t bits = 8;
  while (bits < 12 && (size_t(1) << bits) < n) ++bits;
  std::memset(table, 0, sizeof(uint16_t) << bits);
  const uint32_t shift = 32 - bits;
  size_t i = 0;
  while (i + 4 <= n) {
    uint32_t prefix = load32(in + i) & 0xffffff;
    uint32_t h = (prefix * 0x9e3779b1u) >> shift;
    uint32_t cand = table[h];
    table[h] = static_cast<uint16_t>(i + 1);
    if (cand != 0 && (load32(in + cand - 1) & 0xffffff) == prefix) {
      const uint8_t* from = in + cand - 1;
      size_t room = n - i;
      uint32_t limit = room < 258 ? static_cast<uint32_t>(room) : 258;
      uint32_t len = 3 + match_length(from + 3, in + i + 3, limit - 3);
      uint32_t x = static_cast<uint32_t>(in + i - from) - 1;  // distance - 1
      const Code& lc = kTables.length[len];
      w.put(lc.bits, lc.len);
      if (x < 4) {
        w.put(kTables.dist_code[x], 5);
      } else {
        uint32_t nb = 31 - static_cast<uint32_t>(std::countl_zero(x));
        uint32_t extra = nb - 1;
        uint32_t code = 2 * nb + ((x >> extra) & 1);
        w.put(kTables.dist_code[code] | ((x & ((1u << extra) - 1)) << 5), 5 + extra);
      }
      i += len;
      continue;
    }
    const Code& c = kTables.literal[in[i]];
    w.put(c.bits, c.len);
    ++i;
  }
  for (; i < n; ++i) {
    const Code& c = kTables.literal[in[i]];
    w.put(c.bits, c.len);
  }
  w.put(kEndOfBlock.bits, kEndOfBlock.len);
  return w.finish();
}

}  // namespace

size_t small_zlib_compress(const uint8_t* in, size_t n, uint8_t* out) {
  out[0] = 0x78;  // deflate, 32 KB window
  out[1] = 0x01;  // fastest level, no dictionary; (0x78 << 8 | 0x01) % 31 == 0
  uint8_t* body = out + 2;
  uint8_t* end = fixed_block(in, n, body);
  if (static_cast<size_t>(end - body) > n + 5) {
    // Incompressible: one stored block is shorter.
    body[0] = 0x01;  // BFINAL, BTYPE = 00
    body[1] = static_cast<uint8_t>(n);
    body[2] = static_cast<uint8_t>(n >> 8);
    body[3] = static_cast<uint8_t>(~n);
    body[4] = static_cast<uint8_t>(~n >> 8);
    if (n > 0) std::memcpy(body + 5, in, n);
    end = body + 5 + n;
  }
  uint32_t adler = libdeflate_adler32(1, in, n);
  end[0] = static_cast<uint8_t>(adler >> 24);
  end[1] = static_cast<uint8_t>(adler >> 16);
  end[2] = static_cast<uint8_t>(adler >> 8);
  end[3] = static_cast<uint8_t>(adler);
  return static_cast<size_t>(end + 4 - out);
}

}  // namespace vevod_engine
