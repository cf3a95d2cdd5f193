// Helpers of the JSON layer's tests: the error a text gets from
// JsonReader::open, and texts nested to a given depth.
#pragma once

#include <string>
#include <string_view>

#include "base/json_reader.h"

namespace base {

inline std::string open_error(std::string_view text) {
  auto r = JsonReader::open(text);
  if (r.ok()) return "(accepted)";
  return r.error();
}

inline std::string nested(int levels, std::string_view inner, std::string_view open = "[",
                          std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

}  // namespace base
