/*
 * Compares the text that JsonWriter and append_json_string produce with exact expected strings, so
 * a change of one byte in commas, escapes or number forms fails. A writer appends to a string the
 * test owns; the sink tests build it with a callback and a chunk size as well, and that string
 * then serves as the buffer between flushes. Float output is also parsed back through JsonReader
 * to show that no bit is lost. Both sink tests share write_rows, and finish() is where the last
 * chunk or a sink error comes out.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/json_reader.h"

namespace base {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(JsonWriter, EscapesExactlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"/", "\"/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"\x0b\x1a", "\"\\u000b\\u001a\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"x\ny\"z", "\"x\\ny\\\"z\""},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.out;

  // Every control character below U+0020 is escaped, the short forms where
  // they exist.
  for (int c = 0; c < 0x20; ++c) {
    std::string e = escaped(std::string(1, char(c)));
    // The shortest escape is quote, backslash, letter, quote. Asserting the size first keeps the
    // e[1] access below in range.
    ASSERT_GE(e.size(), 4u);
    EXPECT_EQ(e[1], '\\') << c;
    if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      EXPECT_EQ(e.size(), 4u) << c;
    } else {
      char want[16];
      std::snprintf(want, sizeof want, "\"\\u%04x\"", c);
      EXPECT_EQ(e, want);
    }
  }
}

TEST(JsonWriter, LongStringsEscapeEveryByteAtEveryPosition) {
  // Long strings go through the wide scans: each byte value at each
  // position of a 48-byte text (and two of them side by side) must come out
  // as it does on its own, with the clean bytes around it untouched.
  auto alone = [](uint8_t c) {
    // Cutting off the two quotes leaves just the escaped form. The expectation is relative, so
    // bytes from 0x80 up, which are not valid UTF-8 alone, need no table of their own.
    std::string e = escaped(std::string(1, char(c)));
    return e.substr(1, e.size() - 2);
  };
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < 48; ++at) {
      std::string in(48, 'a'), want = "\"";
      // Neighbouring fill letters differ, so a byte that is dropped, doubled or shifted by one
      // changes the result.
      for (size_t i = 0; i < in.size(); ++i) in[i] = char('a' + i % 26);
      in[at] = char(c);
      // At position 47 there is no right neighbour, so the last round tests a single byte at the
      // very end.
      if (at + 1 < in.size()) in[at + 1] = char(c);
      for (char ch : in) want += alone(uint8_t(ch));
      want += '"';
      ASSERT_EQ(escaped(in), want) << "byte " << c << " at " << at;
    }
  }
}

TEST(JsonWriter, NodeDocumentIsCompactWithCallerOrder) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("tag");
  w.write_string("iq");
  w.key("attrs");
  w.begin_object();
  w.key("id");
  w.write_string("1");
  w.key("type");
  w.write_string("get");
  w.end_object();
  w.key("content");
  w.begin_object();
  w.key("type");
  w.write_string("Children");
  w.key("value");
  w.begin_array();
  w.begin_object();
  w.key("tag");
  w.write_string("ping");
  w.key("attrs");
  // An object closed without members must give {} and still let the next key get its comma.
  w.begin_object();
  w.end_object();
  w.key("content");
  w.begin_object();
  w.key("type");
  w.write_string("Empty");
  w.end_object();
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_object();
  ASSERT_TRUE(w.finish().ok());
  EXPECT_EQ(out,
            "{\"tag\":\"iq\",\"attrs\":{\"id\":\"1\",\"type\":\"get\"},\"content\":{\"type\":"
            "\"Children\",\"value\":[{\"tag\":\"ping\",\"attrs\":{},\"content\":{\"type\":"
            "\"Empty\"}}]}}");
}

TEST(JsonWriter, ScalarsAndCommas) {
  // The writer appends to text already present, and that text must not cause a comma before the
  // first value.
  std::string out = "prefix:";
  JsonWriter w(out);
  w.begin_array();
  w.write_u64(std::numeric_limits<uint64_t>::max());
  w.write_i64(std::numeric_limits<int64_t>::min());
  w.write_i64(0);
  w.write_bool(true);
  w.write_bool(false);
  w.write_null();
  // The three bytes 01 02 ff split into the 6-bit values 0, 16, 11 and 63, which are A, Q, L and /
  // in the standard alphabet, with no padding.
  w.write_b64(to_bytes("\x01\x02\xff"));
  w.write_b64({});
  w.begin_array();
  w.end_array();
  // Raw text goes in verbatim but counts as a value: the commas around it are still the writer's
  // job.
  w.write_raw("{\"a\":[1]}");
  w.begin_object();
  w.key("k\"");
  w.write_raw("7");
  w.end_object();
  w.end_array();
  EXPECT_EQ(out,
            "prefix:[18446744073709551615,-9223372036854775808,0,true,false,null,\"AQL/\",\"\","
            "[],{\"a\":[1]},{\"k\\\"\":7}]");
}

TEST(JsonWriter, AppendRawComposesOneValue) {
  // A caller-defined form for a non-finite float, written in pieces.
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  w.write_u64(1);
  w.begin_object();
  w.key("Double");
  w.begin_object();
  w.key("special");
  w.write_string("NaN");
  w.end_object();
  w.end_object();
  w.write_raw("null");
  // append_raw continues the current value and adds no comma, hence "null ]"; a second write_raw
  // would have started a new element.
  w.append_raw(" ");
  w.end_array();
  EXPECT_EQ(out, "[1,{\"Double\":{\"special\":\"NaN\"}},null ]");
}

TEST(JsonWriter, ShortestFloatsStayFloats) {
  struct Case {
    double v;
    const char* text;
  };
  // Whole numbers keep a ".0" so that they read back as floats, while an exponent already marks
  // one. 0.1 + 0.2 needs all 17 digits to be told from 0.3.
  const std::vector<Case> cases = {
      {1.5, "1.5"},
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {1e16, "1e+16"},
      {1e-5, "1e-05"},
      {123456789.0, "123456789.0"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-2.5e-300, "-2.5e-300"},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter w(out);
    ASSERT_TRUE(w.write_double(c.v).ok());
    EXPECT_EQ(out, c.text);
  }
  struct FloatCase {
    float v;
    const char* text;
  };
  // 1.1f must be shortened as a float: widened to double first, it would print as
  // 1.100000023841858.
  const std::vector<FloatCase> fcases = {{1.5f, "1.5"},
                                         {1.1f, "1.1"},
                                         {16777216.0f, "16777216.0"},
                                         {3.4028235e38f, "3.4028235e+38"},
                                         {1e-45f, "1e-45"}};
  for (const FloatCase& c : fcases) {
    std::string out;
    JsonWriter w(out);
    ASSERT_TRUE(w.write_float(c.v).ok());
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriter, FloatsRoundTripThroughTheReader) {
  // The fixed seed gives the same bit patterns on each run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, 8);
    // Patterns with all 11 exponent bits set are infinities or NaNs, about 1 in 2048, and
    // write_double refuses them.
    if (!std::isfinite(v)) continue;
    std::string out;
    JsonWriter w(out);
    ASSERT_TRUE(w.write_double(v).ok());
    auto r = JsonReader::open(out);
    ASSERT_TRUE(r.ok()) << out << ": " << r.error();
    auto n = r->read_number();
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(n->kind, JsonNumber::Kind::Float) << out;
    uint64_t back;
    std::memcpy(&back, &n->d, 8);
    // Comparing bits rather than values also tells -0.0 from 0.0.
    ASSERT_EQ(back, bits) << out;
  }
}

TEST(JsonWriter, RefusesNonFiniteFloatsAndWritesNothing) {
  struct Case {
    double v;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "cannot write non-finite float `NaN`"},
      {INFINITY, "cannot write non-finite float `inf`"},
      {-INFINITY, "cannot write non-finite float `-inf`"},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    w.write_u64(1);
    auto r = w.write_double(c.v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.msg);
    // Narrowing to float keeps NaN and the infinities, so the same messages apply.
    auto rf = w.write_float(float(c.v));
    ASSERT_FALSE(rf.ok());
    EXPECT_EQ(rf.error(), c.msg);
    // The text "[1,2]" shows that the two refused writes left neither characters nor a stray comma
    // behind.
    w.write_u64(2);
    w.end_array();
    EXPECT_EQ(out, "[1,2]");
  }
}

// Writes a document of `n` rows, each with a few members.
void write_rows(JsonWriter& w, int n) {
  // Does not call finish(); the caller must, or the tail of the document may stay in the buffer.
  w.begin_object();
  w.key("rows");
  w.begin_array();
  for (int i = 0; i < n; ++i) {
    w.begin_object();
    w.key("row_id");
    w.write_u64(uint64_t(i));
    w.key("name");
    w.write_string("row \"" + std::to_string(i) + "\"");
    w.key("blob");
    // Lengths from 0 to 6 go through each base64 padding case, including the empty blob.
    w.write_b64(to_bytes(std::string(size_t(i % 7), char(i))));
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

TEST(JsonWriter, SinkReceivesTheSameTextInChunks) {
  std::string whole;
  {
    JsonWriter w(whole);
    write_rows(w, 5000);
    ASSERT_TRUE(w.finish().ok());
  }
  std::string buffer, joined;
  std::vector<size_t> sizes;
  JsonWriter w(
      buffer,
      [&](std::string_view chunk) -> Result<void, std::string> {
        joined.append(chunk);
        sizes.push_back(chunk.size());
        return Ok{};
      },
      4096);
  write_rows(w, 5000);
  ASSERT_TRUE(w.finish().ok());
  EXPECT_EQ(joined, whole);
  ASSERT_GT(sizes.size(), 10u);
  // The last chunk is left out because finish() hands over whatever remains, however short. A row
  // takes at most 56 bytes with its comma, so the 200-byte margin allows a few rows of overshoot.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_GE(sizes[i], 4096u);
    EXPECT_LT(sizes[i], 4096u + 200u);  // flushed soon after crossing the size
  }
  EXPECT_TRUE(buffer.empty());
}

TEST(JsonWriter, SinkErrorStopsTheSinkAndIsReturned) {
  std::string buffer;
  int calls = 0;
  JsonWriter w(
      buffer,
      [&](std::string_view) -> Result<void, std::string> {
        ++calls;
        return err(std::string("disk full"));
      },
      100);
  write_rows(w, 1000);
  // write_rows looks at no result, so the sink's error surfaces here.
  auto r = w.finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "disk full");
  // After the first failure the sink must not be called again, although 1000 rows cross the
  // 100-byte limit many times.
  EXPECT_EQ(calls, 1);
  EXPECT_LT(buffer.size(), 200u);  // output keeps being discarded
}

}  // namespace
}  // namespace base
