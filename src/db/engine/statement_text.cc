/*
 * Turns a text of one or more statements into parsed statements and, when there are several, the
 * SQL of each. parse_sql_text tokenizes once, lets the parser consume a copy of the tokens and
 * notes the parser's position before and after each statement. Those positions index the kept
 * original list, and tokens_to_sql writes each such slice back out, one token at a time.
 */
#include "db/engine/statement_text.h"

#include "db/sql/parser.h"
#include "db/sql/tokenizer.h"

namespace db_engine {

namespace {

// A new punctuation kind needs its own case: the default gives an empty string, so the token would
// drop out of the rebuilt text without an error.
const char* punctuation(TokenKind k) {
  switch (k) {
    case TokenKind::Eq:
      return "=";
    case TokenKind::Neq:
      return "<>";
    case TokenKind::Lt:
      return "<";
    case TokenKind::Lte:
      return "<=";
    case TokenKind::Gt:
      return ">";
    case TokenKind::Gte:
      return ">=";
    case TokenKind::Plus:
      return "+";
    case TokenKind::Minus:
      return "-";
    case TokenKind::Star:
      return "*";
    case TokenKind::Slash:
      return "/";
    case TokenKind::Comma:
      return ",";
    case TokenKind::Dot:
      return ".";
    case TokenKind::Semicolon:
      return ";";
    case TokenKind::LParen:
      return "(";
    case TokenKind::RParen:
      return ")";
    default:
      return "";
  }
}

void append_token(std::string& out, const Token& t) {
  static const char* kHex = "0123456789ABCDEF";
  switch (t.kind) {
    case TokenKind::Keyword:
    case TokenKind::Number:
      out += t.text;
      break;
    case TokenKind::Ident:
      // A quoted identifier cannot hold a double quote, and the tokenizer
      // never produces one that does.
      out += '"';
      out += t.text;
      out += '"';
      break;
    case TokenKind::StringLit:
      out += '\'';
      for (char c : t.text) {
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
      break;
    case TokenKind::BlobLit:
      out += "X'";
      for (uint8_t b : t.blob) {
        // High half first and always two digits, so byte 0x0A becomes 0A.
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      out += '\'';
      break;
    case TokenKind::Param:
      out += '$';
      out += std::to_string(t.param);
      break;
    case TokenKind::Eof:
      break;
    default:
      out += punctuation(t.kind);
  }
}

}  // namespace

std::string tokens_to_sql(std::span<const Token> tokens) {
  std::string out;
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::Eof) break;
    // A space between all tokens keeps `<` `=` from becoming `<=`, `-` `-`
    // from starting a comment, and words from running together.
    if (!out.empty()) out += ' ';
    append_token(out, t);
  }
  return out;
}

DbResult<ParsedText> parse_sql_text(std::string_view sql) {
  BASE_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(sql));
  // Same loop as Parser::parse_statements, remembering where each statement
  // starts and ends.
  std::vector<Token> copy = tokens;
  // The parser takes its list over by move, so `tokens` has to stay behind for the slices cut
  // below.
  Parser p(std::move(copy));
  ParsedText out;
  std::vector<std::pair<size_t, size_t>> spans;
  while (true) {
    TokenKind k = p.peek().kind;
    if (k == TokenKind::Semicolon) {
      p.advance();
      continue;
    }
    if (k == TokenKind::Eof) break;
    size_t start = p.position();
    BASE_ASSIGN_OR_RETURN(Statement s, p.parse_statement());
    // The end is taken before the semicolon is skipped, so slices hold no separator. `SELECT 1;
    // SELECT 2` gives (0, 2) and (3, 5).
    spans.emplace_back(start, p.position());
    out.statements.push_back(std::move(s));
    if (p.peek().kind == TokenKind::Semicolon) p.advance();
  }
  if (out.statements.size() > 1) {
    // Spans follow statement order, so when filled, statement_sql[i] belongs to statements[i].
    for (auto [b, e] : spans)
      out.statement_sql.push_back(tokens_to_sql(std::span<const Token>(tokens).subspan(b, e - b)));
  }
  return out;
}

}  // namespace db_engine
