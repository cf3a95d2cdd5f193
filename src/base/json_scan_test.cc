// The text-level checks of the JSON layer (json_scan.cc: the fault finder
// and the number scanner), through JsonReader::open as every format reader
// meets them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json_reader.h"
#include "base/json_test_texts.h"

namespace base {
namespace {

// Each text is opened and its whole message compared, so the wording and the position are both
// fixed here. The column is that of the last byte consumed when the fault shows: in [1,] the
// closing bracket is byte 4, and [1,2 ends after byte 4, so both report column 4.
TEST(JsonReader, SyntaxFaultsNameTheProblemAndPosition) {
  struct Case {
    std::string text;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"a\":1,\"b\":2", "EOF while parsing an object at line 1 column 12"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1.x]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+]", "invalid number at line 1 column 4"},
      {"1e999", "number out of range at line 1 column 5"},
      {"[-1.5e400]", "number out of range at line 1 column 9"},
      {std::string(400, '9'), "number out of range at line 1 column 400"},
      {"-" + std::string(309, '9') + ".5", "number out of range at line 1 column 312"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 4"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[1] \xff", "trailing characters at line 1 column 5"},
      // Multi-line texts: the line counts line feeds, the column restarts.
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"[\n1,\n2\n]\n\nx", "trailing characters at line 6 column 1"},
  };
  // A text that opens without a fault yields "(accepted)", which equals none of the messages, so a
  // missed fault fails here too.
  for (const Case& c : cases) EXPECT_EQ(open_error(c.text), c.msg) << "text: " << c.text;
}

// These texts sit just inside the limits tested above: a complete surrogate pair, F4 8F BF BF
// (U+10FFFF, the last code point, where F4 90 is refused), a zero directly before a decimal point,
// and U+0000 written as an escape instead of a raw control byte.
TEST(JsonReader, AcceptsValidTextsAroundTheFaults) {
  const std::vector<std::string> texts = {" [1, 2] \n",
                                          "{}",
                                          "[]",
                                          "\"\\ud83d\\ude00\"",
                                          "\"\xf4\x8f\xbf\xbf\"",
                                          "-0",
                                          "0.5e-3",
                                          "1E+2",
                                          "null",
                                          "true",
                                          "\"\\u0000\"",
                                          "{\"a\":{\"b\":[{}]}}",
                                          "\"\\/\\b\\f\\n\\r\\t\""};
  for (const auto& t : texts) EXPECT_EQ(open_error(t), "(accepted)") << t;
}

TEST(JsonReader, NestingLimitIs127Levels) {
  // Empty innermost containers count like any other level.
  for (std::string_view inner : {"", "1", "\"s\""}) {
    // With an empty inner text the innermost pair of brackets is itself level 127.
    EXPECT_EQ(open_error(nested(127, inner)), "(accepted)") << inner;
    // The fault lies at the opening bracket that goes one level too deep, here byte 128, before
    // anything inside it is read.
    EXPECT_EQ(open_error(nested(128, inner)), "recursion limit exceeded at line 1 column 128")
        << inner;
    // Extra depth does not move the position, because the check stops at the first bracket over
    // the limit.
    EXPECT_EQ(open_error(nested(200, inner)), "recursion limit exceeded at line 1 column 128");
  }
  // Arrays and objects share one depth count: 126 arrays and the empty object make 127 levels.
  EXPECT_EQ(open_error(nested(126, "{}")), "(accepted)");
  EXPECT_EQ(open_error(nested(127, "{}")), "recursion limit exceeded at line 1 column 128");
  // Objects: each level is `{"a":`, so the 128th brace stands at 5 * 127 + 1.
  EXPECT_EQ(open_error(nested(127, "1", "{\"a\":", "}")), "(accepted)");
  EXPECT_EQ(open_error(nested(128, "1", "{\"a\":", "}")),
            "recursion limit exceeded at line 1 column 636");
  // The inner {} would be level 129, but the 128th brace is met first, so the column stays 636.
  EXPECT_EQ(open_error(nested(128, "{}", "{\"a\":", "}")),
            "recursion limit exceeded at line 1 column 636");
  // Siblings do not add up: many shallow containers are fine.
  std::string wide = "[";
  // The text opens 100,000 inner arrays but is at most 101 levels deep, so it passes only if
  // closing a container gives its level back.
  for (int i = 0; i < 1000; ++i) {
    if (i) wide += ',';
    wide += nested(100, "");
  }
  wide += "]";
  EXPECT_EQ(open_error(wide), "(accepted)");
}

TEST(JsonReader, NumberCategories) {
  // Only the field that belongs to the expected kind is compared; the other two are filled with 0.
  struct Case {
    std::string text;
    JsonNumber::Kind kind;
    uint64_t u;
    int64_t i;
    double d;
  };
  using K = JsonNumber::Kind;
  // The integer cases come in pairs around the 64-bit limits: 18446744073709551615 still fits u64
  // and one more turns into a float, and likewise -9223372036854775808 for i64.
  const std::vector<Case> cases = {
      {"0", K::Unsigned, 0, 0, 0},
      {"42", K::Unsigned, 42, 0, 0},
      {"18446744073709551615", K::Unsigned, UINT64_MAX, 0, 0},
      {"-1", K::Negative, 0, -1, 0},
      {"-9223372036854775808", K::Negative, 0, INT64_MIN, 0},
      {"1.5", K::Float, 0, 0, 1.5},
      {"1e2", K::Float, 0, 0, 100.0},
      {"2.5E-3", K::Float, 0, 0, 0.0025},
      {"1.0", K::Float, 0, 0, 1.0},
      // Integers beyond the 64-bit ranges read as floats.
      {"18446744073709551616", K::Float, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", K::Float, 0, 0, -9223372036854775809.0},
      {"123456789012345678901234567890", K::Float, 0, 0, 1.2345678901234568e29},
      {std::string("1") + std::string(300, '0') + ".25", K::Float, 0, 0, 1e300},
      // Below the smallest subnormal: zero, sign kept.
      {"1e-400", K::Float, 0, 0, 0.0},
      {"4.9e-324", K::Float, 0, 0, 4.9e-324},
  };
  for (const Case& c : cases) {
    auto r = JsonReader::open(c.text);
    // ASSERT leaves the whole test, since a failed open gives no reader to call read_number on.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    auto n = r->read_number();
    ASSERT_TRUE(n.ok()) << c.text;
    EXPECT_EQ(n->kind, c.kind) << c.text;
    if (c.kind == K::Unsigned) {
      EXPECT_EQ(n->u, c.u) << c.text;
    } else if (c.kind == K::Negative) {
      EXPECT_EQ(n->i, c.i) << c.text;
    } else {
      // The comparison is exact, so the text must convert to the very double the compiler makes of
      // the literal. It cannot tell 0.0 from -0.0, which is why negative zeros have their own loop
      // below.
      EXPECT_EQ(n->d, c.d) << c.text;
    }
  }
  // An i64 cannot hold a negative zero, so even the integer text -0 has to come back as a float.
  // The text -1e-400 gets there by underflow.
  for (const char* neg_zero : {"-0", "-1e-400", "-0.0"}) {
    auto r = JsonReader::open(neg_zero);
    ASSERT_TRUE(r.ok());
    auto n = r->read_number();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->kind, K::Float) << neg_zero;
    // Both zeros equal 0, so signbit is what proves that the sign was kept.
    EXPECT_TRUE(n->d == 0 && std::signbit(n->d)) << neg_zero;
  }
}

TEST(JsonReader, BigTextsGetTheSameChecks) {
  // Several MB of strings around one fault each.
  std::string filler = std::string("\"") + std::string(3 << 20, 'a') + "\"";
  // The inner text becomes the second element of an outer array, so it already starts one level
  // deep.
  auto with = [&](std::string_view inner) { return "[" + filler + "," + std::string(inner) + "]"; };
  // The filler is 3145728 letters and two quotes; the bracket and the comma add two bytes, so the
  // inner text starts at column 3145733.
  size_t col = filler.size() + 3;  // first byte of the inner text
  EXPECT_EQ(open_error(with("1")), "(accepted)");
  // The quote is at col and C3 at col + 1; the fault is the parenthesis at col + 2, which is no
  // continuation byte.
  EXPECT_EQ(open_error(with("\"\xc3(\"")),
            "invalid UTF-8 in string at line 1 column " + std::to_string(col + 2));
  // The escape fills col + 1 to col + 6, so the closing quote at col + 7 is where its missing
  // partner shows.
  EXPECT_EQ(open_error(with("\"\\ud800\"")),
            "lone leading surrogate in hex escape at line 1 column " + std::to_string(col + 7));
  EXPECT_EQ(open_error(with("\"\x1f\"")),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                std::to_string(col + 1));
  // The outer array is level 1, so 126 inner levels reach exactly 127.
  EXPECT_EQ(open_error(with(nested(126, ""))), "(accepted)");
  // The 127th inner bracket, at col + 126, opens level 128.
  EXPECT_EQ(open_error(with(nested(127, ""))),
            "recursion limit exceeded at line 1 column " + std::to_string(col + 126));
  // From col on the bytes are the 1, the closing bracket, a space and the x at col + 3; the space
  // is allowed after the value.
  EXPECT_EQ(open_error(with("1") + " x"),
            "trailing characters at line 1 column " + std::to_string(col + 3));
}

}  // namespace
}  // namespace base
