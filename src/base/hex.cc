#include "base/hex.h"

#include <cstring>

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
  for (uint8_t b : bytes) {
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
