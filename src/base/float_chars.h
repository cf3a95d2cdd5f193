#pragma once
// Decimal text to double, correctly rounded, with the contract of
// std::from_chars: `ptr` past the text read, errc::invalid_argument when no
// number starts at `first` (value left alone), errc::result_out_of_range
// when the value is past the double range either way (value left alone).
// Where the C++ library has a floating-point from_chars it is used; where it
// has none (libc++ before 17), strtod in the C locale reads the same text,
// which glibc rounds correctly as well. Only decimal text is read: "inf" and
// "nan" are invalid_argument on the second path.
#include <charconv>

namespace base {

std::from_chars_result parse_double(const char* first, const char* last, double& value,
                                    std::chars_format fmt = std::chars_format::general);

// The strtod path, built everywhere so that it is tested against the C++
// library's from_chars where that exists.
std::from_chars_result parse_double_strtod(const char* first, const char* last, double& value,
                                           std::chars_format fmt);

}  // namespace base
