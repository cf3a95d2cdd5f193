// The two-character escapes of JSON strings: a byte and the letter written
// after the backslash for it. ('/' may be escaped as well; it stands for
// itself and is never written escaped.) Internal to the JSON layer.
#pragma once

namespace base::json_detail {

struct ShortEscape {
  char byte, letter;
};
inline constexpr ShortEscape kShortEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'},
};

}  // namespace base::json_detail
