/*
 * Turns SQL text into a token list in two passes: check_utf8 first walks the whole text, then a
 * Lexer reads it from left to right. The Lexer's run() looks at the character at i_ and hands it
 * to one step, which either moves i_ past what it read or returns an error that ends the scan.
 * Words are looked up in a hash table of keywords built on first use. Tokens own their text, so
 * the list does not depend on the input once it is returned.
 */
#include "db/sql/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace db_engine {

namespace {

// KeywordIndex stores positions in this list plus 1 in a byte and needs free slots to end its
// probes, so the list must stay well below 255 words.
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

// word() upper-cases into a buffer of this size and takes anything longer for an identifier, so a
// longer keyword would go unrecognised until this grows.
constexpr size_t kMaxKeywordLen = 11;  // TRANSACTION

// Open-addressed hash table over the keywords (256 slots, linear probing):
// one hash and usually one comparison per word.
struct KeywordIndex {
  std::array<uint8_t, 256> slot{};  // keyword index + 1; 0 = empty

  // The length seeds the hash and each byte is mixed in with wrapping unsigned arithmetic. The
  // last shift folds high bits into the low 8, the only ones the callers keep.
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
    // The probe ends at the first empty slot, and there is one because 68 of 256 are taken.
    // Nothing is removed after construction, so no gap can hide a keyword further along its chain.
    for (uint32_t h = hash(w) & 255; slot[h]; h = (h + 1) & 255) {
      std::string_view k = kKeywords[slot[h] - 1];
      if (k.size() == w.size() && std::memcmp(k.data(), w.data(), w.size()) == 0) return true;
    }
    return false;
  }
};

const KeywordIndex& keyword_index() {
  // The language makes this first-use construction thread-safe, and the table is only read
  // afterwards.
  static const KeywordIndex index;
  return index;
}

bool is_ascii_letter(unsigned char c) {
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up stay
  // above 'z' and do not match.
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
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if (!is_continuation(b(k))) return 0xFFFD;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
  // below the 0x80 that two bytes must reach.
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

// Matches upper case only, so callers convert the word first.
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

namespace {

// The text must be UTF-8 throughout: a byte sequence that decodes to no
// character (also inside literals and comments) is an unexpected character,
// so no token can carry bytes that the JSON forms could not hold.
DbResult<void> check_utf8(std::string_view sql) {
  for (size_t k = 0; k < sql.size();) {
    if (k + 8 <= sql.size()) {
      uint64_t w;
      std::memcpy(&w, sql.data() + k, 8);
      // Tests eight bytes at once: no high bit set means all are ASCII. Otherwise the code below
      // advances by one character and the test is tried again from there.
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
    // A genuine U+FFFD in the text takes three bytes, so only length 1 marks a failed decode.
    if (decode_utf8(sql, k, len) == 0xFFFD && len == 1)
      return base::err(DbError::syntax("Unexpected character '\xEF\xBF\xBD'"));
    k += len;
  }
  return {};
}

DbError unexpected(std::string_view ch) {
  std::string msg = "Unexpected character '";
  msg.append(ch);
  msg += '\'';
  return DbError::syntax(std::move(msg));
}

// The scan of a text into tokens. Each step reads what starts at i_ (a
// token, white space or a comment) and moves i_ past it; tokens are built
// in place in the list.
class Lexer {
 public:
  explicit Lexer(std::string_view sql) : sql_(sql), n_(sql.size()) {
    // Only a starting guess of one token per four bytes; the vector still grows when tokens are
    // denser.
    out_.reserve(sql.size() / 4 + 2);
  }

  DbResult<std::vector<Token>> run() {
    while (i_ < n_) {
      const unsigned char c = at(i_);
      // 1. whitespace
      if (c >= 0x80) {
        BASE_TRY(non_ascii());
      } else if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        ++i_;
      } else {
        BASE_TRY(token(c));
      }
    }
    // Eof closes the list even for an empty text.
    push(TokenKind::Eof);
    // Moves the list out, so a Lexer serves for one run.
    return std::move(out_);
  }

 private:
  unsigned char at(size_t k) const { return static_cast<unsigned char>(sql_[k]); }
  bool next_is(char c) const { return i_ + 1 < n_ && at(i_ + 1) == static_cast<unsigned char>(c); }
  // The reference is good only until the next token is added, so callers fill in the payload at
  // once.
  Token& push(TokenKind k) {
    Token& t = out_.emplace_back();
    t.kind = k;
    return t;
  }

  // Unicode white space is skipped; any other non-ASCII character starts
  // no token.
  DbResult<void> non_ascii() {
    size_t len;
    char32_t cp = decode_utf8(sql_, i_, len);
    if (!is_unicode_white_space(cp)) return base::err(unexpected(sql_.substr(i_, len)));
    i_ += len;
    return {};
  }

  // Steps 2-11, by the character that starts them.
  DbResult<void> token(unsigned char c) {
    // This order matters: punctuation() would read -- as two Minus tokens, and word() would take
    // the x of x'AB' for an identifier. An x not followed by a quote still becomes a word.
    if (c == '-' && next_is('-')) return comment();
    if ((c == 'X' || c == 'x') && next_is('\'')) return hex_blob();
    if (c == '"') return quoted_ident();
    if (c == '$') return dollar_param();
    if (c == '\'') return string_lit();
    if (c == '?') {
      // 7. ? placeholder
      push(TokenKind::Param).param = next_question_++;
      ++i_;
      return {};
    }
    if (is_digit(c)) return number();
    if (is_ascii_letter(c) || c == '_') return word();
    return punctuation(c);
  }

  // 2. comment, to the end of the line
  DbResult<void> comment() {
    size_t nl = sql_.find('\n', i_ + 2);
    // The newline itself is left for run() to skip as white space.
    i_ = nl == std::string_view::npos ? n_ : nl;
    return {};
  }

  // 3. hex blob literal
  DbResult<void> hex_blob() {
    size_t start = i_ + 2;
    size_t end = sql_.find('\'', start);
    if (end == std::string_view::npos) return base::err(syntax("Unterminated hex blob literal"));
    std::string_view content = sql_.substr(start, end - start);
    if (content.size() % 2 != 0) return base::err(syntax("Invalid hex blob length"));
    base::Bytes bytes;
    bytes.reserve(content.size() / 2);
    for (size_t k = 0; k < content.size(); k += 2) {
      int hi = hex_value(static_cast<unsigned char>(content[k]));
      int lo = hex_value(static_cast<unsigned char>(content[k + 1]));
      if (hi < 0 || lo < 0) {
        // True when the pair starts or ends inside a multi-byte character. In X'aé1' the first
        // pair is a plus the first byte of é, giving "Invalid hex"; in X'é' the pair is the whole
        // character, giving "Invalid hex byte".
        bool cuts =
            is_continuation(static_cast<unsigned char>(content[k])) ||
            (k + 2 < content.size() && is_continuation(static_cast<unsigned char>(content[k + 2])));
        return base::err(syntax(cuts ? "Invalid hex" : "Invalid hex byte"));
      }
      bytes.push_back(uint8_t(hi << 4 | lo));
    }
    out_.push_back(Token::blob_lit(std::move(bytes)));
    i_ = end + 1;
    return {};
  }

  // 4. quoted identifier
  DbResult<void> quoted_ident() {
    size_t end = sql_.find('"', i_ + 1);
    if (end == std::string_view::npos) return base::err(syntax("Unterminated quoted identifier"));
    // The content is taken as written and skips the keyword lookup, so "from" in double quotes is
    // an identifier. Backslashes and doubled quotes have no special meaning here.
    push(TokenKind::Ident).text.assign(sql_.substr(i_ + 1, end - i_ - 1));
    i_ = end + 1;
    return {};
  }

  // 5. $n placeholder
  DbResult<void> dollar_param() {
    size_t k = i_ + 1;
    if (k >= n_ || !is_digit(at(k))) return base::err(syntax("Invalid parameter placeholder '$'"));
    uint64_t v = 0;
    bool overflow = false;
    for (; k < n_ && is_digit(at(k)); ++k) {
      uint64_t d = at(k) - '0';
      // Tested before multiplying, since v * 10 + d fits only if v <= (UINT64_MAX - d) / 10. With
      // v = 1844674407370955161 a final 5 gives exactly UINT64_MAX and passes, while a 6 lowers
      // the bound to ...160 and overflows. The wrapped v is then discarded.
      if (v > (UINT64_MAX - d) / 10) overflow = true;
      v = v * 10 + d;
    }
    if (overflow) return base::err(syntax("Invalid parameter index"));
    if (v == 0) return base::err(syntax("Parameter index must be >= 1"));
    push(TokenKind::Param).param = v;
    i_ = k;
    return {};
  }

  // 6. string literal, '' standing for one quote
  DbResult<void> string_lit() {
    std::string text;
    size_t k = i_ + 1;
    bool closed = false;
    while (k < n_) {
      size_t q = sql_.find('\'', k);
      if (q == std::string_view::npos) break;
      text.append(sql_.substr(k, q - k));
      // For 'it''s' the first round appends it and one quote, and the second appends s and closes.
      // In 'ab'' the last two quotes form a pair, so the literal counts as unterminated.
      if (q + 1 < n_ && at(q + 1) == '\'') {
        text += '\'';
        k = q + 2;
        continue;
      }
      k = q + 1;
      closed = true;
      break;
    }
    if (!closed) return base::err(syntax("Unterminated string literal"));
    out_.push_back(Token::string_lit(std::move(text)));
    i_ = k;
    return {};
  }

  // 8. number: digits with at most one dot
  DbResult<void> number() {
    size_t k = i_;
    bool dot = false;
    // A second dot ends the number: 1.2.3 reads as 1.2, Dot, 3. A sign or exponent is not part of
    // it either, so 1e5 becomes the number 1 and the word e5.
    while (k < n_ && (is_digit(at(k)) || (at(k) == '.' && !dot))) {
      if (at(k) == '.') dot = true;
      ++k;
    }
    push(TokenKind::Number).text.assign(sql_.substr(i_, k - i_));
    i_ = k;
    return {};
  }

  // 9. word: a keyword (kept upper-case) or an identifier
  DbResult<void> word() {
    size_t k = i_;
    while (k < n_ && is_word_char(at(k))) ++k;
    std::string_view word = sql_.substr(i_, k - i_);
    i_ = k;
    // This bound also keeps the copy within up.
    if (word.size() <= kMaxKeywordLen) {
      char up[kMaxKeywordLen];
      for (size_t j = 0; j < word.size(); ++j) {
        char ch = word[j];
        up[j] = (ch >= 'a' && ch <= 'z') ? char(ch - 32) : ch;
      }
      std::string_view upper(up, word.size());
      if (is_sql_keyword(upper)) {
        push(TokenKind::Keyword).text.assign(upper);
        return {};
      }
    }
    // Identifiers keep the case they were written in; only the lookup used the upper-case copy.
    push(TokenKind::Ident).text.assign(word);
    return {};
  }

  // 10. punctuation, one or two characters
  DbResult<void> punctuation(unsigned char c) {
    TokenKind kind;
    size_t len = 1;
    switch (c) {
      case '!':
        if (!next_is('=')) return base::err(DbError::syntax("Unexpected character '!'"));
        kind = TokenKind::Neq;
        len = 2;
        break;
      case '<':
        // The two-character forms are tried first, or <= would split into Lt and Eq. Both <> and
        // != become Neq.
        kind = next_is('=') ? TokenKind::Lte : next_is('>') ? TokenKind::Neq : TokenKind::Lt;
        len = kind == TokenKind::Lt ? 1 : 2;
        break;
      case '>':
        kind = next_is('=') ? TokenKind::Gte : TokenKind::Gt;
        len = kind == TokenKind::Gt ? 1 : 2;
        break;
      default: {
        // run() sends bytes from 0x80 up elsewhere, so c is a whole ASCII character and the error
        // can quote it as one byte.
        auto single = single_char_token(c);
        // 11. anything else
        if (!single)
          return base::err(unexpected(std::string_view(reinterpret_cast<const char*>(&c), 1)));
        kind = *single;
      }
    }
    push(kind);
    i_ += len;
    return {};
  }

  static std::optional<TokenKind> single_char_token(unsigned char c) {
    switch (c) {
      case '=':
        return TokenKind::Eq;
      case '(':
        return TokenKind::LParen;
      case ')':
        return TokenKind::RParen;
      case '*':
        return TokenKind::Star;
      case '+':
        return TokenKind::Plus;
      case ',':
        return TokenKind::Comma;
      case '-':
        return TokenKind::Minus;
      case '.':
        return TokenKind::Dot;
      case '/':
        return TokenKind::Slash;
      case ';':
        return TokenKind::Semicolon;
      default:
        return std::nullopt;
    }
  }

  std::string_view sql_;
  size_t n_;
  size_t i_ = 0;
  // Counts only the ? placeholders; $n leaves it alone, so ?, $5, ? get the indexes 1, 5, 2.
  uint64_t next_question_ = 1;
  std::vector<Token> out_;
};

}  // namespace

DbResult<std::vector<Token>> tokenize(std::string_view sql) {
  // Runs over the whole text first, so an invalid byte near the end is reported ahead of a syntax
  // error before it, and the Lexer can cut at character boundaries without checking again.
  BASE_TRY(check_utf8(sql));
  return Lexer(sql).run();
}

}  // namespace db_engine
