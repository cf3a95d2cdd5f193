// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above
// U+10FFFF (what the JSON reader accepts).
#pragma once

#include <string_view>

namespace db_engine {

bool is_valid_utf8(std::string_view s);

}  // namespace db_engine
