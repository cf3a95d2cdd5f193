/*
 * Walks a string one UTF-8 sequence at a time, copying what decodes to a non-control character and
 * writing visible escapes for the rest; the width count expects text that has been through this
 * step.
 */
#include "velto/text_escape.h"

#include <cstdint>

namespace velto {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (0 if it is not one) and
// its code point.
size_t utf8_seq(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = b(0);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so b(k) cannot index past the end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
  // minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void put_hex(std::string& out, const char* prefix, unsigned v, int digits) {
  static const char* d = "0123456789abcdef";
  out.append(prefix);
  for (int k = digits - 1; k >= 0; --k) out.push_back(d[(v >> (4 * k)) & 0xF]);
}

}  // namespace

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8_seq(s, i, cp);
    if (n == 0) {
      put_hex(out, "\\x", static_cast<uint8_t>(s[i]), 2);
      // One byte is skipped, not a whole sequence, so valid text right after it still decodes.
      ++i;
      continue;
    }
    if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (cp < 0x20 || cp == 0x7F) {
      put_hex(out, "\\x", unsigned(cp), 2);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      put_hex(out, "\\u", unsigned(cp), 4);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

size_t display_width(std::string_view s) {
  // Counts the bytes that are not continuation bytes: 63 61 66 C3 A9 gives 4.
  size_t w = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++w;
  return w;
}

}  // namespace velto
