// Byte-level pieces shared by the JSON reader's cursor and its fault finder:
// message positions, number scanning, the fault finder itself. Internal to
// the JSON layer; format readers use json_reader.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"

namespace base::json_detail {

// " at line L column C" for the byte range [0, consumed) of `text`: the
// line and 1-based column of byte consumed - 1 (column 0 when consumed is 0
// or that byte is a line feed).
std::string position_suffix(std::string_view text, size_t consumed);

enum class NumberFault : uint8_t { None, Eof, Invalid, OutOfRange };

struct NumberScan {
  JsonNumber value;
  size_t end = 0;  // one past the last byte of the number
  NumberFault fault = NumberFault::None;
  size_t fault_at = 0;  // offset of the offending byte (or end of text)
};

// Scans the JSON number starting at buf[pos] (a '-' or a digit), never
// reading at or past buf[len]. Integers that fit u64 (or i64 when negative,
// "-0" excepted) keep their integer category; all others become floats.
// With check_only the float value is left unset unless the number might be
// out of range (an exponent or over 308 integer digits), which is then found.
NumberScan scan_number(const char* buf, size_t pos, size_t len, bool check_only = false);

// Checks the whole text with a scanner of its own and returns the message
// of the first fault (with its position), or nullopt if the text is one valid
// JSON value nested at most kMaxJsonDepth levels, with only whitespace
// around it.
std::optional<std::string> find_fault(const char* buf, size_t len);

// Arrays and objects may nest this many levels; one more fails.
inline constexpr int kMaxJsonDepth = 127;

}  // namespace base::json_detail
