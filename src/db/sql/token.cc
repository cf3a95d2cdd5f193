/*
 * Compares and prints tokens by switching on the kind to pick the one payload field in use. A new
 * kind with a payload therefore needs a case in both switches, and any new kind needs its name in
 * the table.
 */
#include "db/sql/token.h"

#include "db/sql/value.h"

namespace db_engine {

bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Keyword:
    case TokenKind::Ident:
    case TokenKind::Number:
    case TokenKind::StringLit:
      // Text is compared exactly, so the identifiers a and A differ, as do the numbers 1.0 and
      // 1.00.
      return a.text == b.text;
    case TokenKind::BlobLit:
      return a.blob == b.blob;
    case TokenKind::Param:
      return a.param == b.param;
    default:
      return true;
  }
}

std::string_view token_kind_name(TokenKind k) {
  static constexpr std::string_view kNames[] = {
      "Keyword", "Ident", "Number",    "StringLit", "BlobLit", "Param", "Eq",   "Neq",
      "Lt",      "Lte",   "Gt",        "Gte",       "Plus",    "Minus", "Star", "Slash",
      "Comma",   "Dot",   "Semicolon", "LParen",    "RParen",  "Eof"};
  // The enum value is the index, so the names must stay in the order of TokenKind.
  return kNames[uint8_t(k)];
}

std::string token_debug(const Token& t) {
  std::string out(token_kind_name(t.kind));
  switch (t.kind) {
    case TokenKind::Keyword:
    case TokenKind::Ident:
    case TokenKind::Number:
    case TokenKind::StringLit:
      out += '(';
      append_debug_quoted(out, t.text);
      out += ')';
      break;
    case TokenKind::BlobLit: {
      out += "([";
      bool first = true;
      for (uint8_t b : t.blob) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      out += "])";
      break;
    }
    case TokenKind::Param:
      out += '(';
      out += std::to_string(t.param);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

}  // namespace db_engine
