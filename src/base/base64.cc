#include "base/base64.h"

#include <array>
#include <cstring>

namespace base {

namespace {
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

void append_b64(std::string& out, ByteView in) {
  size_t at = out.size();
  out.resize(at + (in.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  const uint8_t* src = in.data();
  size_t i = 0;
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
  for (size_t i = 0; i < text.size(); i += 4) {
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
