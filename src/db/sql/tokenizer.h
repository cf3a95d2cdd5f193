// tokenize: SQL text (UTF-8, possibly several statements) to a token list
// that always ends with exactly one Eof. `?` placeholders are numbered from 1
// across the whole text, independently of `$n`. Every failure is a Syntax
// DbError with one fixed detail text; no partial list is returned. A byte
// sequence that is not UTF-8, anywhere in the text, fails as
// "Unexpected character '\uFFFD'" (the replacement character, UTF-8 encoded).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "db/common/db_error.h"
#include "db/sql/token.h"

namespace db_engine {

DbResult<std::vector<Token>> tokenize(std::string_view sql);

// The 68 keywords, in table order, upper case.
std::span<const std::string_view> sql_keywords();
// Whether `upper` (already upper case) is a keyword.
bool is_sql_keyword(std::string_view upper);
// Unicode White_Space property of a code point.
bool is_unicode_white_space(char32_t c);

}  // namespace db_engine
