// Token: one lexical unit of SQL text. A flat record: `kind` says which of
// the twenty-two alternatives it is; `text` carries the payload of Keyword
// (upper case), Ident (as written), Number (as written) and StringLit,
// `blob` that of BlobLit, `param` that of Param (1 or more).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace db_engine {

enum class TokenKind : uint8_t {
  Keyword,
  Ident,
  Number,
  StringLit,
  BlobLit,
  Param,
  Eq,
  Neq,
  Lt,
  Lte,
  Gt,
  Gte,
  Plus,
  Minus,
  Star,
  Slash,
  Comma,
  Dot,
  Semicolon,
  LParen,
  RParen,
  Eof,
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  std::string text;
  base::Bytes blob;
  uint64_t param = 0;

  static Token simple(TokenKind k) { return Token{k, {}, {}, 0}; }
  static Token keyword(std::string upper) {
    return Token{TokenKind::Keyword, std::move(upper), {}, 0};
  }
  static Token ident(std::string s) { return Token{TokenKind::Ident, std::move(s), {}, 0}; }
  static Token number(std::string s) { return Token{TokenKind::Number, std::move(s), {}, 0}; }
  static Token string_lit(std::string s) {
    return Token{TokenKind::StringLit, std::move(s), {}, 0};
  }
  static Token blob_lit(base::Bytes b) { return Token{TokenKind::BlobLit, {}, std::move(b), 0}; }
  static Token param_ref(uint64_t n) { return Token{TokenKind::Param, {}, {}, n}; }

  bool is_keyword(std::string_view upper) const {
    return kind == TokenKind::Keyword && text == upper;
  }
  // Same alternative and, for payload-carrying alternatives, same payload.
  friend bool operator==(const Token& a, const Token& b);
};

// The alternative's name: "Keyword", ..., "Eof".
std::string_view token_kind_name(TokenKind k);
// Debug text: Keyword("FROM"), Ident("name"), BlobLit([1, 171]), Param(2), Comma.
std::string token_debug(const Token& t);

}  // namespace db_engine
