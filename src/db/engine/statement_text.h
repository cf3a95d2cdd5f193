// Statement texts of a multi-statement SQL text. The tokenizer keeps no
// positions, so a statement's own text is written back from its tokens:
// keywords, numbers and punctuation as they are, identifiers double-quoted,
// strings with doubled quotes, blobs as X'..', and every placeholder as $n
// (so a `?` keeps the number it had in the whole text). The result
// tokenizes to the same tokens, hence parses to the same statement.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/common/db_error.h"
#include "db/sql/ast.h"
#include "db/sql/token.h"

namespace db_engine {

std::string tokens_to_sql(std::span<const Token> tokens);

struct ParsedText {
  std::vector<Statement> statements;
  // Each statement's own text (tokens_to_sql), filled only when the text
  // holds more than one statement.
  std::vector<std::string> statement_sql;
};

// Tokenizes and parses `sql` like parse_sql, also cutting out each
// statement's text when there are several.
DbResult<ParsedText> parse_sql_text(std::string_view sql);

}  // namespace db_engine
