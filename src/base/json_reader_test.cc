/*
 * Exercises the JSON reader through its public calls: a text is opened, its values are pulled in
 * document order, and the results or exact error messages are compared. The expected messages pin
 * wording as well as line and column, so a change to how the cursor or the last consumed token
 * moves shows up here. Two helpers, read_node and read_value, stand in for typical callers that
 * decode an object with a fixed member set or a tagged variant. Later tests read a value a second
 * time, write a whole document back through JsonWriter, place texts with and without padding after
 * them, and run readers on several threads.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "base/json_copy.h"
#include "base/json_test_texts.h"
#include "base/json_writer.h"

namespace base {
namespace {

// The columns follow from how much of the mismatched value is consumed: `-7` is taken whole and
// reported at column 2, while `[1]` loses only its bracket and is reported at column 1. `1e0` is
// described as `1.0` because an exponent makes a number a float, and the message prints the value
// rather than its spelling.
TEST(JsonReader, TypeMismatchesDescribeTheValueFound) {
  struct Case {
    std::string text;
    std::string msg;
  };
  // read_string on each kind of value.
  const std::vector<Case> cases = {
      {"{\"tag\": 5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"-7", "invalid type: integer `-7`, expected a string at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
      {"1e0", "invalid type: floating point `1.0`, expected a string at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {" false", "invalid type: boolean `false`, expected a string at line 1 column 6"},
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected a string at line 1 column 1"},
      {"\n {\"a\":1}", "invalid type: map, expected a string at line 2 column 2"},
  };
  for (const Case& c : cases) {
    auto r = JsonReader::open(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    // Only the object holding "tag" is entered, so that its member value 5 becomes the mismatch.
    // The other object, `{"a":1}`, is left unopened because there the map itself has to be the
    // value refused.
    if (r->peek() == JsonKind::Object && c.text.find("tag") != std::string::npos) {
      ASSERT_TRUE(r->begin_object().ok());
      std::string_view key;
      ASSERT_TRUE(r->next_key(key));
    }
    auto s = r->read_string();
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error(), c.msg);
  }

  // The string's newline is written as an escape in the text and appears escaped again in the
  // message. Counting source bytes, the token `"x\n"` covers columns 2 to 6, so the error stands
  // at 6.
  auto r = JsonReader::open("[\"x\\n\", 1.5, -1, 9223372036854775808, 3, {}]");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->begin_array().ok());
  ASSERT_TRUE(r->next_element());
  auto b = r->read_bool();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "invalid type: string \"x\\n\", expected a boolean at line 1 column 6");
  r = JsonReader::open("[1.5]");
  ASSERT_TRUE(r->begin_array().ok() && r->next_element());
  auto u = r->read_u64();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), "invalid type: floating point `1.5`, expected u64 at line 1 column 4");
  r = JsonReader::open("[-1]");
  ASSERT_TRUE(r->begin_array().ok() && r->next_element());
  // The argument only changes the wording of the message; the call still reads a u64. An integer
  // below zero has the right type but a wrong value, hence "invalid value", where 1.5 above gave
  // "invalid type".
  u = r->read_u64("u32");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), "invalid value: integer `-1`, expected u32 at line 1 column 3");
  // This is 2^63, one more than the largest i64. It still fits u64, so it is scanned as an
  // unsigned integer and refused for its range, not its type; its 19 digits put the error at
  // column 19.
  r = JsonReader::open("9223372036854775808");
  auto i = r->read_i64();
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  r = JsonReader::open("\"5\"");
  auto f = r->read_f64();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "invalid type: string \"5\", expected f64 at line 1 column 3");
  r = JsonReader::open("5");
  EXPECT_EQ(r->begin_array().error(),
            "invalid type: integer `5`, expected a sequence at line 1 column 1");
  r = JsonReader::open("5");
  EXPECT_EQ(r->begin_object("struct Node").error(),
            "invalid type: integer `5`, expected struct Node at line 1 column 1");
  r = JsonReader::open("5");
  EXPECT_EQ(r->read_null().error(), "invalid type: integer `5`, expected null at line 1 column 1");
}

TEST(JsonReader, CallerRangeChecksAndOwnErrors) {
  auto r = JsonReader::open("{\"bytes\":256}");
  ASSERT_TRUE(r->begin_object().ok());
  std::string_view key;
  ASSERT_TRUE(r->next_key(key));
  // read_number applies no narrower limit, so 256 is read successfully. A caller wanting a u8
  // compares the value itself and then asks the reader for the message, before reading anything
  // else, since the position comes from the last consumed token.
  auto n = r->read_number();
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(n->u, 256u);
  EXPECT_EQ(r->invalid_value(*n, "u8"),
            "invalid value: integer `256`, expected u8 at line 1 column 12");

  r = JsonReader::open("[\n  \"QQ=\"\n]");
  ASSERT_TRUE(r->begin_array().ok() && r->next_element());
  JsonMark at = r->mark();
  auto s = r->read_string();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(r->error("Invalid base64 length"), "Invalid base64 length at line 2 column 7");
  EXPECT_EQ(r->error_at(at, "Invalid base64 length"), "Invalid base64 length at line 2 column 3");
  EXPECT_EQ(r->invalid_value("string \"QQ=\"", "base64 string or legacy byte array"),
            "invalid value: string \"QQ=\", expected base64 string or legacy byte array at line 2 "
            "column 7");
}

TEST(JsonReader, StringsDecodeEscapesAndViewTheTextOtherwise) {
  struct Case {
    std::string text;
    std::string value;
  };
  // The surrogate pair d83d, de00 combines to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which is
  // four bytes in UTF-8. The value with a zero byte is built with an explicit length of 2, since a
  // plain C string would end at that byte. In the last case the closing quote follows an escaped
  // backslash and is not itself escaped.
  const std::vector<Case> cases = {
      {"\"plain\"", "plain"},
      {"\"\"", ""},
      {"\"a\\nb\"", "a\nb"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\u00e9\\u20AC\"", "\xc3\xa9\xe2\x82\xac"},
      {"\"\\ud83d\\ude00!\"", "\xf0\x9f\x98\x80!"},
      {"\"\\u0000x\"", std::string("\0x", 2)},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"x\\\\\"", "x\\"},
  };
  for (const Case& c : cases) {
    auto r = JsonReader::open(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    auto s = r->read_string();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.value) << c.text;
  }
  auto r = JsonReader::open("[\"abc\",\"d\\ne\"]");
  ASSERT_TRUE(r->begin_array().ok() && r->next_element());
  std::string_view first = *r->read_string();
  EXPECT_GE(first.data(), r->text().data());  // no copy for a string without escapes
  EXPECT_LT(first.data(), r->text().data() + r->text().size());
  ASSERT_TRUE(r->next_element());
  EXPECT_EQ(*r->read_string(), "d\ne");
  // A view is promised only until the next read_string. This one still holds because it points
  // into the text, while the second string needed decoding and went to the scratch buffer; callers
  // should not count on that, as a first string with escapes would be overwritten.
  EXPECT_EQ(first, "abc");
  EXPECT_FALSE(r->next_element());
}

TEST(JsonReader, KeyViewSurvivesReadingItsStringValue) {
  // The first member has an escape in both its key and its value, so both must be decoded. With
  // one buffer for the two, reading the value would overwrite the key and the pair would not come
  // out as k1, v2.
  auto r = JsonReader::open("{\"k\\u0031\":\"v\\u0032\",\"k2\":\"v2\"}");
  ASSERT_TRUE(r->begin_object().ok());
  std::vector<std::pair<std::string, std::string>> got;
  std::string_view key;
  while (r->next_key(key)) {
    std::string_view value = *r->read_string();
    // Both views are copied here because the next turn of the loop may reuse the buffers behind
    // them.
    got.emplace_back(std::string(key), std::string(value));
  }
  std::vector<std::pair<std::string, std::string>> want = {{"k1", "v2"}, {"k2", "v2"}};
  EXPECT_EQ(got, want);
}

// The order matters: a name's position is both the index passed to on_field and its bit in the
// required mask, so tag is bit 0, attrs bit 1 and content bit 2. Reordering the names means
// changing the masks below.
constexpr std::array<std::string_view, 3> kNodeFields = {"tag", "attrs", "content"};
// 0b101 requires tag and content and leaves attrs optional; unknown members are skipped.
const JsonFields kNode{kNodeFields, 0b101, false};
const JsonFields kNodeStrict{kNodeFields, 0b111, true};

// Reads tag and content as strings and counts attrs members.
Result<std::string, std::string> read_node(JsonReader& r, const JsonFields& fields) {
  // Members are appended in the order they appear in the text, so the result also shows the order
  // in which on_field was called.
  std::string out;
  auto seen = r.read_fields(fields, [&](size_t i) -> Result<void, std::string> {
    if (i == 1) {
      BASE_TRY(r.begin_object());
      std::string_view k;
      int n = 0;
      // The loop must run until next_key returns false, since that call consumes the closing
      // brace. Stopping earlier would leave read_fields in the middle of the inner object.
      while (r.next_key(k)) {
        ++n;
        r.skip();
      }
      out += "attrs=" + std::to_string(n) + ";";
      return Ok{};
    }
    BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
    out += std::string(kNodeFields[i]) + "=" + std::string(s) + ";";
    return Ok{};
  });
  if (!seen.ok()) return err(std::move(seen).error());
  return out;
}

TEST(JsonReader, FixedMemberSets) {
  struct Case {
    std::string text;
    bool strict;
    std::string result;  // the read members, or the error
  };
  // For `{}` both required bits are missing and the message names the first, tag. A duplicate is
  // caught right after its second key, before the value is read, hence column 27. In `{"tag":1}`
  // content is missing too, but the callback's error returns at once, ahead of the check for
  // missing members.
  const std::vector<Case> cases = {
      {"{\"tag\":\"a\",\"attrs\":{},\"content\":\"c\"}", false, "tag=a;attrs=0;content=c;"},
      {"{\"content\":\"c\",\"tag\":\"a\"}", false, "content=c;tag=a;"},
      // Unknown members are skipped whole, brackets and quotes in strings
      // included.
      {"{\"x\":[{\"y\":\"]}\\\"[\"},[[]]],\"tag\":\"a\",\"z\":{\"q\":1e5},\"content\":\"c\"}",
       false, "tag=a;content=c;"},
      {"{\"attrs\":{},\"content\":\"c\"}", false, "missing field `tag` at line 1 column 26"},
      {"{}", false, "missing field `tag` at line 1 column 2"},
      {"{\"tag\":\"a\",\n\"x\":1}", false, "missing field `content` at line 2 column 6"},
      {"{\"tag\":\"a\",\"attrs\":{},\"tag\":\"b\"}", false,
       "duplicate field `tag` at line 1 column 27"},
      {"{\"tag\":\"a\",\"attrs\":{},\"x\":1,\"content\":\"c\"}", true,
       "unknown field `x`, expected one of `tag`, `attrs`, `content` at line 1 column 25"},
      {"{\"tag\":\"a\",\"content\":\"c\"}", true, "missing field `attrs` at line 1 column 25"},
      {"[\"tag\"]", false, "invalid type: sequence, expected a map at line 1 column 1"},
      {"{\"tag\":1}", false, "invalid type: integer `1`, expected a string at line 1 column 8"},
  };
  for (const Case& c : cases) {
    auto r = JsonReader::open(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    auto got = read_node(*r, c.strict ? kNodeStrict : kNode);
    EXPECT_EQ(got.ok() ? *got : got.error(), c.result) << c.text;
  }
}

TEST(JsonReader, UnknownNameListsFollowTheirCount) {
  constexpr std::array<std::string_view, 1> one = {"a"};
  constexpr std::array<std::string_view, 2> two = {"a", "b"};
  auto r = JsonReader::open("\"z\"");
  EXPECT_EQ(r->read_variant_name(one).error(),
            "unknown variant `z`, expected `a` at line 1 column 3");
  r = JsonReader::open("\"z\"");
  EXPECT_EQ(r->read_variant_name(two).error(),
            "unknown variant `z`, expected `a` or `b` at line 1 column 3");
  r = JsonReader::open("{\"z\":1}");
  // With no names every key is unknown, so the callback never runs. The error is placed at the end
  // of the key `"z"`, column 4, because the value has not been consumed yet.
  auto f =
      r->read_fields(JsonFields{{}, 0, true}, [](size_t) { return Result<void, std::string>(); });
  EXPECT_EQ(f.error(), "unknown field `z`, there are no fields at line 1 column 4");
}

constexpr std::array<std::string_view, 4> kContent = {"Empty", "Text", "Bytes", "Children"};

TEST(JsonReader, VariantsByName) {
  auto r = JsonReader::open("{\"type\":\"Foo\"}");
  ASSERT_TRUE(r->begin_object().ok());
  std::string_view key;
  ASSERT_TRUE(r->next_key(key));
  auto v = r->read_variant_name(kContent);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(),
            "unknown variant `Foo`, expected one of `Empty`, `Text`, `Bytes`, `Children` at line 1 "
            "column 13");
  r = JsonReader::open("\"text\"");  // case matters
  EXPECT_FALSE(r->read_variant_name(kContent).ok());
  r = JsonReader::open("\"Bytes\"");
  EXPECT_EQ(*r->read_variant_name(kContent), 2u);
}

// read_value branches on positions in this list: 0 takes null, 1 an integer, and the rest a
// string. A new name needs its own branch, or its payload is read as a string.
constexpr std::array<std::string_view, 3> kValue = {"Null", "Integer", "Text"};

// Externally tagged: "Null", {"Null":null}, {"Integer":n}, {"Text":"s"}.
Result<std::string, std::string> read_value(JsonReader& r) {
  BASE_ASSIGN_OR_RETURN(JsonVariant v, r.begin_variant(kValue, "a value"));
  std::string out(kValue[v.index]);
  if (!v.has_payload) {
    // A bare name is complete only for index 0. For the others the error falls on the name just
    // consumed, so `"Integer"` with its quotes gives column 9.
    if (v.index != 0) return err(r.error("invalid type: unit variant, expected newtype variant"));
    return out;
  }
  if (v.index == 0) {
    BASE_TRY(r.read_null());
  } else if (v.index == 1) {
    BASE_ASSIGN_OR_RETURN(int64_t n, r.read_i64());
    out += "(" + std::to_string(n) + ")";
  } else {
    BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
    out += "(" + std::string(s) + ")";
  }
  // Needed only after a payload, when the object is still open. In `{"Integer":1,"Text":"a"}` the
  // number ends at column 12 and this call fails at the comma in column 13; without it the second
  // member would go unnoticed.
  BASE_TRY(r.end_variant());
  return out;
}

TEST(JsonReader, ExternallyTaggedVariants) {
  struct Case {
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"\"Null\"", "Null"},
      {"{\"Null\":null}", "Null"},
      {"{\"Integer\":-42}", "Integer(-42)"},
      {" { \"Text\" : \"a\" } ", "Text(a)"},
      {"\"Integer\"", "invalid type: unit variant, expected newtype variant at line 1 column 9"},
      {"{\"Real\":1.5}",
       "unknown variant `Real`, expected one of `Null`, `Integer`, `Text` at line 1 column 7"},
      {"{\"Integer\":1,\"Text\":\"a\"}",
       "expected `}`: a variant map has a single member at line 1 column 13"},
      {"{}", "invalid value: empty map, expected a value at line 1 column 2"},
      {"[1]", "invalid type: sequence, expected a value at line 1 column 1"},
      {"{\"Null\":1}", "invalid type: integer `1`, expected null at line 1 column 9"},
  };
  for (const Case& c : cases) {
    auto r = JsonReader::open(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    auto got = read_value(*r);
    EXPECT_EQ(got.ok() ? *got : got.error(), c.result) << c.text;
  }
}

TEST(JsonReader, RewindReadsAMemberAgainOnceItsTagIsKnown) {
  // {"type":..., "value":...} in either order: the value is marked, skipped,
  // and read after the type.
  for (std::string text :
       {"{\"value\":[1,2,255],\"type\":\"Bytes\"}", "{\"type\":\"Bytes\",\"value\":[1,2,255]}"}) {
    auto r = JsonReader::open(text);
    ASSERT_TRUE(r->begin_object().ok());
    std::string_view key;
    // 99 lies outside kContent, so a type that was never read cannot pass for a valid index.
    size_t type = 99;
    JsonMark value{};
    bool has_value = false;
    while (r->next_key(key)) {
      if (key == "type") {
        type = *r->read_variant_name(kContent);
      } else {
        value = r->mark();
        has_value = true;
        // The skip is required even though the value will be read later: next_key expects the
        // cursor to stand after a complete value.
        r->skip();
      }
    }
    ASSERT_EQ(type, 2u);
    ASSERT_TRUE(has_value);
    // The object has already been read to its end; a mark is a plain offset, so going back is
    // still possible. Afterwards the cursor stands just past the array, not past the object, so
    // when value came first a further next_key would meet type again.
    r->rewind(value);
    ASSERT_TRUE(r->begin_array().ok());
    std::vector<uint64_t> bytes;
    while (r->next_element()) bytes.push_back(*r->read_u64());
    EXPECT_EQ(bytes, (std::vector<uint64_t>{1, 2, 255})) << text;
  }
}

TEST(JsonReader, SkipAndRawValue) {
  // The nested string contains a bracket and an escaped quote, neither of which may end the array
  // or the string early. Raw text keeps inner spaces and number spelling, so `-1.5e3` stays as
  // written, but drops the whitespace around the element.
  auto r = JsonReader::open(" [ {\"a\" : [1, \"]\\\"\"]} , -1.5e3 , \"x\" , true , null ] ");
  ASSERT_TRUE(r->begin_array().ok());
  std::vector<std::string> raws;
  while (r->next_element()) raws.emplace_back(r->raw_value());
  EXPECT_EQ(raws, (std::vector<std::string>{"{\"a\" : [1, \"]\\\"\"]}", "-1.5e3", "\"x\"", "true",
                                            "null"}));
}

TEST(JsonReader, TryNull) {
  auto r = JsonReader::open("[null, 1]");
  ASSERT_TRUE(r->begin_array().ok() && r->next_element());
  EXPECT_TRUE(r->try_null());
  ASSERT_TRUE(r->next_element());
  EXPECT_FALSE(r->try_null());
  // The failed try_null left the cursor where it was, so the same element can still be read as a
  // number.
  EXPECT_EQ(*r->read_u64(), 1u);
  EXPECT_FALSE(r->next_element());
}

TEST(JsonReader, PaddedTextIsReadInPlaceWhateverThePaddingHolds) {
  std::string text = "{\"a\":[\"x\",12]}";
  // These bytes could change the result if they were taken for text: for the cut `[1,2`, a `]`
  // would close the list and a `1` would turn 2 into a longer number.
  for (char fill : {'\0', '"', ']', '\\', '1', ' '}) {
    std::string buf = text + std::string(kJsonPadding, fill);
    auto r = JsonReader::open_padded(std::string_view(buf.data(), text.size()));
    ASSERT_TRUE(r.ok()) << fill;
    EXPECT_EQ(r->raw_value(), text);
    // A truncated view is judged by its own length, not the bytes after it.
    std::string cut = "[1,2" + std::string(kJsonPadding, fill);
    EXPECT_EQ(JsonReader::open_padded(std::string_view(cut.data(), 4)).error(),
              "EOF while parsing a list at line 1 column 4");
  }
}

// Reads a value of any kind and writes it back, compactly.

TEST(JsonReader, BigDocumentsReadBackWhatWasWritten) {
  // About 40 MB: above the size that gets a parser of its own.
  std::string text;
  {
    JsonWriter w(text);
    w.begin_object();
    w.key("rows");
    w.begin_array();
    for (int i = 0; i < 400000; ++i) {
      w.begin_object();
      w.key("row_id");
      w.write_u64(uint64_t(i));
      w.key("deleted_txn");
      // Every third row carries an integer, zero or negative, and the others null, so both kinds
      // of value pass through the copy.
      if (i % 3)
        w.write_null();
      else
        w.write_i64(-i);
      w.key("values");
      w.begin_array();
      ASSERT_TRUE(w.write_double(i / 7.0).ok());
      w.write_string("t\xc3\xa9xt \"" + std::to_string(i) + "\"\n");
      w.write_b64(to_bytes(std::string(40, char('a' + i % 26))));
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  ASSERT_GT(text.size(), size_t(16) << 20);
  auto r = JsonReader::open(text);
  ASSERT_TRUE(r.ok()) << r.error();
  std::string again;
  JsonWriter w(again);
  ASSERT_TRUE(copy_json_value(*r, w).ok());
  // Compared as a bool, so a mismatch does not print two texts of many megabytes.
  EXPECT_TRUE(again == text);

  // A fault near the end is found and placed in a big text too.
  std::string broken = text;
  // The last two bytes are `]}`, so the insertion lands right after the final row. The new line
  // then starts `,]`, and a trailing comma is reported at the bracket that follows it, column 2.
  broken.insert(broken.size() - 2, "\n,");
  EXPECT_EQ(open_error(broken), "trailing comma at line 2 column 2");
}

TEST(JsonReader, BigTextsAreReadInPlaceWithoutPadding) {
  // The text sits in an allocation of exactly its size, so a read past its
  // end shows under AddressSanitizer; it ends in a string with escapes, the
  // cursor's longest reach.
  std::string text =
      "[\"" + std::string(2 << 20, 'b') + "\",{\"k\":[1,-2.5,null,true]},\"\\ud83d\\ude00\\n\"]";
  std::unique_ptr<char[]> exact(new char[text.size()]);
  std::memcpy(exact.get(), text.data(), text.size());
  std::string_view view(exact.get(), text.size());
  auto r = JsonReader::open_in_place(view);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text().data(), exact.get());  // not copied
  std::string again;
  JsonWriter w(again);
  ASSERT_TRUE(copy_json_value(*r, w).ok());
  EXPECT_EQ(again, "[\"" + std::string(2 << 20, 'b') +
                       "\",{\"k\":[1,-2.5,null,true]},\"\xf0\x9f\x98\x80\\n\"]");
  // Cut inside the final escape: refused, without reading past the end.
  auto cut = JsonReader::open_in_place(view.substr(0, view.size() - 5));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(),
            "EOF while parsing a string at line 1 column " + std::to_string(view.size() - 5));
  // Small texts are copied and padded.
  auto small = JsonReader::open_in_place(view.substr(view.size() - 20));
  // The last 20 bytes begin with `]},"`, and a closing bracket cannot start a value, so the text
  // is refused.
  EXPECT_FALSE(small.ok());
}

TEST(JsonReader, ReadsOnManyThreadsWithTheirOwnParsers) {
  // The validating parser is kept per thread; readers on several threads
  // must not share it.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string text = "[";
        // The number differs for each thread and round: thread 2 writes 2000 to 2499. A parser
        // shared by mistake could therefore show up as another thread's number.
        text += std::to_string(t * 1000 + i);
        text += ',';
        text += nested(50, "");
        text += ']';
        auto r = JsonReader::open(text);
        // A failing thread returns without counting itself, which leaves the total below 4 and
        // fails the final check on the main thread.
        if (!r.ok() || !r->begin_array().ok() || !r->next_element()) return;
        auto n = r->read_u64();
        if (!n.ok() || *n != uint64_t(t * 1000 + i)) return;
      }
      good.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 4);
}

}  // namespace
}  // namespace base
