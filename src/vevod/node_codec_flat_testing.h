// For tests and fuzz targets that build the JavaScript reader's flat form
// natively: the UTF-16 units of a UTF-8 string (well-formed input assumed),
// as a JavaScript string would hold them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vevod_engine::flat_testing {

inline void append_utf16(std::u16string& text, std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    uint32_t c = p[i];
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n == 2) c = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
    if (n == 3) c = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
    if (n == 4)
      c = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
          (p[i + 3] & 0x3F);
    i += n;
    if (c >= 0x10000) {
      text.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      text.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      text.push_back(char16_t(c));
    }
  }
}

}  // namespace vevod_engine::flat_testing
