/*
 * Pins down what tokenize returns for chosen SQL texts, good and bad, and what the keyword and
 * white space helpers answer. Good texts go through render, which turns the token list into one
 * line of debug text, so a table row needs just two strings. Bad texts skip render and have the
 * kind and detail of their error compared directly. The remaining tests read token fields or call
 * the helpers, for facts that the debug text doesn't show so plainly.
 */
#include "db/sql/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace db_engine {
namespace {

// The debug texts of all tokens but the final Eof, joined by spaces.
std::string render(std::string_view sql) {
  // A failure is turned into text as well, so a good row that stops parsing shows its error in the
  // mismatch and the loop goes on to the next row.
  auto r = tokenize(sql);
  if (!r.ok()) return "ERROR " + r.error().to_string();
  const auto& toks = *r;
  EXPECT_FALSE(toks.empty());
  EXPECT_EQ(toks.back().kind, TokenKind::Eof);
  std::string out;
  // The bound leaves out the last token, which was checked to be Eof above, so a text with nothing
  // but a comment renders as an empty string.
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    EXPECT_NE(toks[i].kind, TokenKind::Eof) << "Eof before the end of " << sql;
    if (!out.empty()) out += ' ';
    out += token_debug(toks[i]);
  }
  return out;
}

// The number rows fix where a number starts and stops: it begins with a digit and takes one dot at
// most, so "1.2.3" splits into 1.2, a dot and 3, while ".5" starts with a Dot token.
TEST(Tokenizer, TokensOfTexts) {
  struct Case {
    std::string_view sql;
    std::string_view tokens;
  } cases[] = {
      {"", ""},
      {"  \t\n -- only a comment", ""},
      {"select", "Keyword(\"SELECT\")"},
      {"SeLeCt", "Keyword(\"SELECT\")"},
      {"Users", "Ident(\"Users\")"},
      {"\"select\"", "Ident(\"select\")"},
      {"\"\"", "Ident(\"\")"},
      {"'it''s'", "StringLit(\"it's\")"},
      {"''''", "StringLit(\"'\")"},
      {"''", "StringLit(\"\")"},
      {"'a\\b'", "StringLit(\"a\\\\b\")"},
      {"x'0aFF'", "BlobLit([10, 255])"},
      {"X''", "BlobLit([])"},
      {"xray", "Ident(\"xray\")"},
      {"$007", "Param(7)"},
      {"? , ? , $1 , ?", "Param(1) Comma Param(2) Comma Param(1) Comma Param(3)"},
      {"?;?", "Param(1) Semicolon Param(2)"},
      {"1.2.3", "Number(\"1.2\") Dot Number(\"3\")"},
      {"7.", "Number(\"7.\")"},
      {".5", "Dot Number(\"5\")"},
      {"-5", "Minus Number(\"5\")"},
      {"a<>b", "Ident(\"a\") Neq Ident(\"b\")"},
      {"a!=b", "Ident(\"a\") Neq Ident(\"b\")"},
      {"a == b", "Ident(\"a\") Eq Eq Ident(\"b\")"},
      {"<= < >= > = ( ) * + , - . / ;",
       "Lte Lt Gte Gt Eq LParen RParen Star Plus Comma Minus Dot Slash Semicolon"},
      {"/* x */", "Slash Star Ident(\"x\") Star Slash"},
      {"SELECT 1 -- comment\n;", "Keyword(\"SELECT\") Number(\"1\") Semicolon"},
      {"a--b\nc", "Ident(\"a\") Ident(\"c\")"},
      {"_x1 int INT4", "Ident(\"_x1\") Keyword(\"INT\") Ident(\"INT4\")"},
      {"transaction TRANSACTIONS", "Keyword(\"TRANSACTION\") Ident(\"TRANSACTIONS\")"},
      {"COUNT(*)", "Ident(\"COUNT\") LParen Star RParen"},
      // Unicode White_Space separates tokens: NBSP, ideographic space, U+2028.
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\xA8"
       "d",
       "Ident(\"a\") Ident(\"b\") Ident(\"c\") Ident(\"d\")"},
      {"\"caf\xC3\xA9\"", "Ident(\"caf\xC3\xA9\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.sql), c.tokens) << "input: " << c.sql;
}

// Some rows look alike but fail at different steps. In 'it'' the doubled quote is content, so the
// literal is still open at the end. The blob with é holds four bytes, an even length, so it gets
// past the length error and fails on its first pair.
TEST(Tokenizer, EveryErrorText) {
  struct Case {
    std::string_view sql;
    std::string_view detail;
  } cases[] = {
      {"\"abc", "Unterminated quoted identifier"},
      {"$ 1", "Invalid parameter placeholder '$'"},
      {"$", "Invalid parameter placeholder '$'"},
      {"$18446744073709551616", "Invalid parameter index"},
      {"$0", "Parameter index must be >= 1"},
      {"$000", "Parameter index must be >= 1"},
      {"'abc", "Unterminated string literal"},
      {"'it''", "Unterminated string literal"},
      {"X'AB", "Unterminated hex blob literal"},
      {"X'ABC'", "Invalid hex blob length"},
      {"X'ZZ'", "Invalid hex byte"},
      {"x'0g'", "Invalid hex byte"},
      {"X'A\xC3\xA9"
       "B'",
       "Invalid hex"},  // the pair "A\xC3" cuts é in two
      {"a ! b", "Unexpected character '!'"},
      {"name#x", "Unexpected character '#'"},
      {"caf\xC3\xA9", "Unexpected character '\xC3\xA9'"},
      {"a\x01", "Unexpected character '\x01'"},
      // Bytes that are not UTF-8 are refused anywhere, literals included.
      {"'\xD6it'", "Unexpected character '\xEF\xBF\xBD'"},
      {"\"a\xFF\"", "Unexpected character '\xEF\xBF\xBD'"},
      {"-- \xC3\n", "Unexpected character '\xEF\xBF\xBD'"},
      {"'\xED\xA0\x80'", "Unexpected character '\xEF\xBF\xBD'"},  // a surrogate
  };
  for (const auto& c : cases) {
    auto r = tokenize(c.sql);
    // This must be an ASSERT, since the next lines read the error, which exists only in a failed
    // result.
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error().kind(), DbError::Kind::Syntax) << c.sql;
    EXPECT_EQ(r.error().detail(), c.detail) << c.sql;
  }
}

// The index is 2^64 - 1, the largest that fits in 64 bits; one more is the "Invalid parameter
// index" row above.
TEST(Tokenizer, LargestParameterIndexAndEmptyBlobContent) {
  auto r = tokenize("$18446744073709551615 x'00ff'");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].param, UINT64_MAX);
  EXPECT_EQ((*r)[1].blob, (base::Bytes{0x00, 0xff}));
}

TEST(Tokenizer, KeywordTableAndWhiteSpace) {
  auto kws = sql_keywords();
  ASSERT_EQ(kws.size(), 68u);
  for (auto kw : kws) {
    EXPECT_TRUE(is_sql_keyword(kw));
    // Every keyword, typed in lower case, reads as that keyword.
    std::string lower(kw);
    // Setting bit 0x20 lowers ASCII letters, 'S' 0x53 to 's' 0x73. It would spoil an underscore,
    // so the loop relies on keywords made of letters alone.
    for (char& ch : lower) ch = char(ch | 0x20);
    auto r = tokenize(lower);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[0], Token::keyword(std::string(kw)));
  }
  // These words stay usable as plain names; COUNT(*) above starts with an Ident for this reason.
  for (auto word : {"COUNT", "SUM", "AVG", "MIN", "MAX", "OUTER", "VARCHAR", "PRECISION"})
    EXPECT_FALSE(is_sql_keyword(word)) << word;
  // Both ends of the run 0x2000 to 0x200A are here, and their outer neighbours 0x1FFF and 0x200B
  // are in the list that must fail.
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << uint32_t(c);
  for (char32_t c : {0x08, 0x1F, 0x41, 0x200B, 0x180E, 0xFEFF, 0x1FFF, 0x200C})
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << uint32_t(c);
}

}  // namespace
}  // namespace db_engine
