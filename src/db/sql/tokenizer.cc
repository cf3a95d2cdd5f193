#include "db/sql/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace db_engine {

namespace {

constexpr std::array<std::string_view, 68> kKeywords = {
    "CREATE",     "DROP",     "ALTER",    "TABLE",     "INDEX",   "UNIQUE", "IF",
    "NOT",        "EXISTS",   "ADD",      "COLUMN",    "PRIMARY", "KEY",    "FOREIGN",
    "REFERENCES", "CHECK",    "DEFAULT",  "NULL",      "IS",      "TRUE",   "FALSE",
    "SELECT",     "DISTINCT", "FROM",     "WHERE",     "AND",     "OR",     "IN",
    "BETWEEN",    "LIKE",     "ORDER",    "BY",        "ASC",     "DESC",   "GROUP",
    "HAVING",     "LIMIT",    "OFFSET",   "INNER",     "LEFT",    "JOIN",   "ON",
    "AS",         "INSERT",   "INTO",     "VALUES",    "UPDATE",  "SET",    "DELETE",
    "BEGIN",      "COMMIT",   "ROLLBACK", "SAVEPOINT", "RELEASE", "TO",     "TRANSACTION",
    "BOOLEAN",    "SMALLINT", "INTEGER",  "INT",       "BIGINT",  "REAL",   "DOUBLE",
    "TEXT",       "BLOB",     "DATE",     "TIMESTAMP", "JSON"};

constexpr size_t kMaxKeywordLen = 11;  // TRANSACTION

// Open-addressed hash table over the keywords (256 slots, linear probing):
// one hash and usually one comparison per word.
struct KeywordIndex {
  std::array<uint8_t, 256> slot{};  // keyword index + 1; 0 = empty

  static uint32_t hash(std::string_view w) {
    uint32_t h = uint32_t(w.size()) * 0x9E3779B1u;
    for (char c : w) h = (h ^ uint8_t(c)) * 0x01000193u;
    return h ^ (h >> 15);
  }
  KeywordIndex() {
    for (size_t i = 0; i < kKeywords.size(); ++i) {
      uint32_t h = hash(kKeywords[i]) & 255;
      while (slot[h]) h = (h + 1) & 255;
      slot[h] = uint8_t(i + 1);
    }
  }
  bool contains(std::string_view w) const {
    for (uint32_t h = hash(w) & 255; slot[h]; h = (h + 1) & 255) {
      std::string_view k = kKeywords[slot[h] - 1];
      if (k.size() == w.size() && std::memcmp(k.data(), w.data(), w.size()) == 0) return true;
    }
    return false;
  }
};

const KeywordIndex& keyword_index() {
  static const KeywordIndex index;
  return index;
}

bool is_ascii_letter(unsigned char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_word_char(unsigned char c) {
  return is_ascii_letter(c) || is_digit(c) || c == '_';
}
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Decodes one UTF-8 character at s[i]; an invalid sequence reads as U+FFFD
// of length 1.
char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if (!is_continuation(b(k))) return 0xFFFD;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n;
  return cp;
}

DbError syntax(const char* msg) {
  return DbError::syntax(msg);
}

}  // namespace

std::span<const std::string_view> sql_keywords() {
  return kKeywords;
}

bool is_sql_keyword(std::string_view upper) {
  return keyword_index().contains(upper);
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

DbResult<std::vector<Token>> tokenize(std::string_view sql) {
  // The text must be UTF-8 throughout: a byte sequence that decodes to no
  // character (also inside literals and comments) is an unexpected character,
  // so no token can carry bytes that the JSON forms could not hold.
  for (size_t k = 0; k < sql.size();) {
    if (k + 8 <= sql.size()) {
      uint64_t w;
      std::memcpy(&w, sql.data() + k, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        k += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(sql[k]) < 0x80) {
      ++k;
      continue;
    }
    size_t len;
    if (decode_utf8(sql, k, len) == 0xFFFD && len == 1)
      return base::err(DbError::syntax("Unexpected character '\xEF\xBF\xBD'"));
    k += len;
  }
  std::vector<Token> out;
  out.reserve(sql.size() / 4 + 2);
  // Tokens are built in place in the list.
  auto push = [&out](TokenKind k) -> Token& {
    Token& t = out.emplace_back();
    t.kind = k;
    return t;
  };
  uint64_t next_question = 1;
  size_t i = 0;
  const size_t n = sql.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(sql[k]); };

  while (i < n) {
    unsigned char c = at(i);
    // 1. whitespace
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        ++i;
        continue;
      }
    } else {
      size_t len;
      char32_t cp = decode_utf8(sql, i, len);
      if (is_unicode_white_space(cp)) {
        i += len;
        continue;
      }
      // Any other non-ASCII character starts no token.
      std::string msg = "Unexpected character '";
      msg.append(sql.substr(i, len));
      msg += '\'';
      return base::err(DbError::syntax(std::move(msg)));
    }
    // 2. comment
    if (c == '-' && i + 1 < n && at(i + 1) == '-') {
      size_t nl = sql.find('\n', i + 2);
      i = nl == std::string_view::npos ? n : nl;
      continue;
    }
    // 3. hex blob literal
    if ((c == 'X' || c == 'x') && i + 1 < n && at(i + 1) == '\'') {
      size_t start = i + 2;
      size_t end = sql.find('\'', start);
      if (end == std::string_view::npos) return base::err(syntax("Unterminated hex blob literal"));
      std::string_view content = sql.substr(start, end - start);
      if (content.size() % 2 != 0) return base::err(syntax("Invalid hex blob length"));
      base::Bytes bytes;
      bytes.reserve(content.size() / 2);
      for (size_t k = 0; k < content.size(); k += 2) {
        int hi = hex_value(static_cast<unsigned char>(content[k]));
        int lo = hex_value(static_cast<unsigned char>(content[k + 1]));
        if (hi < 0 || lo < 0) {
          bool cuts = is_continuation(static_cast<unsigned char>(content[k])) ||
                      (k + 2 < content.size() &&
                       is_continuation(static_cast<unsigned char>(content[k + 2])));
          return base::err(syntax(cuts ? "Invalid hex" : "Invalid hex byte"));
        }
        bytes.push_back(uint8_t(hi << 4 | lo));
      }
      out.push_back(Token::blob_lit(std::move(bytes)));
      i = end + 1;
      continue;
    }
    // 4. quoted identifier
    if (c == '"') {
      size_t end = sql.find('"', i + 1);
      if (end == std::string_view::npos) return base::err(syntax("Unterminated quoted identifier"));
      push(TokenKind::Ident).text.assign(sql.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    // 5. $n placeholder
    if (c == '$') {
      size_t k = i + 1;
      if (k >= n || !is_digit(at(k))) return base::err(syntax("Invalid parameter placeholder '$'"));
      uint64_t v = 0;
      bool overflow = false;
      for (; k < n && is_digit(at(k)); ++k) {
        uint64_t d = at(k) - '0';
        if (v > (UINT64_MAX - d) / 10) overflow = true;
        v = v * 10 + d;
      }
      if (overflow) return base::err(syntax("Invalid parameter index"));
      if (v == 0) return base::err(syntax("Parameter index must be >= 1"));
      push(TokenKind::Param).param = v;
      i = k;
      continue;
    }
    // 6. string literal
    if (c == '\'') {
      std::string text;
      size_t k = i + 1;
      bool closed = false;
      while (k < n) {
        size_t q = sql.find('\'', k);
        if (q == std::string_view::npos) break;
        text.append(sql.substr(k, q - k));
        if (q + 1 < n && at(q + 1) == '\'') {
          text += '\'';
          k = q + 2;
          continue;
        }
        k = q + 1;
        closed = true;
        break;
      }
      if (!closed) return base::err(syntax("Unterminated string literal"));
      out.push_back(Token::string_lit(std::move(text)));
      i = k;
      continue;
    }
    // 7. ? placeholder
    if (c == '?') {
      push(TokenKind::Param).param = next_question++;
      ++i;
      continue;
    }
    // 8. number
    if (is_digit(c)) {
      size_t k = i;
      bool dot = false;
      while (k < n && (is_digit(at(k)) || (at(k) == '.' && !dot))) {
        if (at(k) == '.') dot = true;
        ++k;
      }
      push(TokenKind::Number).text.assign(sql.substr(i, k - i));
      i = k;
      continue;
    }
    // 9. word
    if (is_ascii_letter(c) || c == '_') {
      size_t k = i;
      while (k < n && is_word_char(at(k))) ++k;
      std::string_view word = sql.substr(i, k - i);
      if (word.size() <= kMaxKeywordLen) {
        char up[kMaxKeywordLen];
        for (size_t j = 0; j < word.size(); ++j) {
          char ch = word[j];
          up[j] = (ch >= 'a' && ch <= 'z') ? char(ch - 32) : ch;
        }
        std::string_view upper(up, word.size());
        if (is_sql_keyword(upper)) {
          push(TokenKind::Keyword).text.assign(upper);
          i = k;
          continue;
        }
      }
      push(TokenKind::Ident).text.assign(word);
      i = k;
      continue;
    }
    // 10. punctuation
    TokenKind kind;
    size_t len = 1;
    switch (c) {
      case '!':
        if (i + 1 < n && at(i + 1) == '=') {
          kind = TokenKind::Neq;
          len = 2;
          break;
        }
        return base::err(DbError::syntax("Unexpected character '!'"));
      case '<':
        if (i + 1 < n && at(i + 1) == '=') {
          kind = TokenKind::Lte;
          len = 2;
        } else if (i + 1 < n && at(i + 1) == '>') {
          kind = TokenKind::Neq;
          len = 2;
        } else {
          kind = TokenKind::Lt;
        }
        break;
      case '>':
        if (i + 1 < n && at(i + 1) == '=') {
          kind = TokenKind::Gte;
          len = 2;
        } else {
          kind = TokenKind::Gt;
        }
        break;
      case '=':
        kind = TokenKind::Eq;
        break;
      case '(':
        kind = TokenKind::LParen;
        break;
      case ')':
        kind = TokenKind::RParen;
        break;
      case '*':
        kind = TokenKind::Star;
        break;
      case '+':
        kind = TokenKind::Plus;
        break;
      case ',':
        kind = TokenKind::Comma;
        break;
      case '-':
        kind = TokenKind::Minus;
        break;
      case '.':
        kind = TokenKind::Dot;
        break;
      case '/':
        kind = TokenKind::Slash;
        break;
      case ';':
        kind = TokenKind::Semicolon;
        break;
      default: {
        // 11. anything else
        std::string msg = "Unexpected character '";
        msg += char(c);
        msg += '\'';
        return base::err(DbError::syntax(std::move(msg)));
      }
    }
    push(kind);
    i += len;
  }
  push(TokenKind::Eof);
  return out;
}

}  // namespace db_engine
