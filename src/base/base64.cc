#include "base/base64.h"

#include <array>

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

void append_b64(std::string& out, ByteView in) {
  size_t at = out.size();
  out.resize(at + (in.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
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
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int c1 = kTable[uint8_t(text[i])], c2 = kTable[uint8_t(text[i + 1])];
    if (c1 < 0 || c2 < 0) return err(std::string("Invalid base64 char"));
    char r3 = text[i + 2], r4 = text[i + 3];
    int c3 = r3 == '=' ? 0 : kTable[uint8_t(r3)];
    int c4 = r4 == '=' ? 0 : kTable[uint8_t(r4)];
    if (c3 < 0 || c4 < 0) return err(std::string("Invalid base64 char"));
    uint32_t v = uint32_t(c1) << 18 | uint32_t(c2) << 12 | uint32_t(c3) << 6 | uint32_t(c4);
    out.push_back(uint8_t(v >> 16));
    if (r3 != '=') out.push_back(uint8_t(v >> 8));
    if (r4 != '=') out.push_back(uint8_t(v));
  }
  return out;
}

}  // namespace base
