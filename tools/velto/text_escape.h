// Text from a store is outside input: before it reaches a terminal, control
// characters (C0, DEL, C1) and bytes that are not UTF-8 are written as
// escapes, so that a stored value can neither forge output lines nor send
// terminal control sequences.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// \n, \r, \t, \xNN for other C0 controls, DEL and invalid bytes, \u00NN for
// C1 controls; everything else (backslash included) as it is.
std::string printable(std::string_view s);

// Columns the text takes on a terminal, counted in code points (the
// inspector's tables align by this).
size_t display_width(std::string_view printable_text);

}  // namespace velto
