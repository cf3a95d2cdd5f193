/*
 * Holds the one-pass JSON encoder to the longer route of reading a tree and encoding it. Each text
 * is paired with whether the fast route should take it; when it does, the full route must accept
 * the text too and give identical bytes. A refusal is checked only as a refusal, since the output
 * is then unspecified. The tests cover the accepted text shape, the block scan of strings, the
 * node limit and batches.
 */
#include "vevod/node_json_encode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vevod/node_codec.h"
#include "vevod/node_json.h"

namespace vevod_engine {
namespace {

// The full route: reader, then the tree encoder.
bool full_route(std::string_view text, base::Bytes& out) {
  // False when either step fails, be it the JSON or a limit of the encoder; `out` is written only
  // on success.
  auto node = node_from_json(text);
  if (!node.ok()) return false;
  auto enc = encode_node(*node, false);
  if (!enc.ok()) return false;
  out = std::move(enc).value();
  return true;
}

// Nests `levels` nodes: levels - 1 parents with one child each, then an Empty leaf. chain(3) opens
// two parents, adds the leaf and closes both with "]}}" twice; chain(1) is the leaf alone.
std::string chain(int levels) {
  std::string s;
  for (int i = 0; i < levels - 1; ++i)
    s += R"({"tag":"n","attrs":{},"content":{"type":"Children","value":[)";
  s += R"({"tag":"n","attrs":{},"content":{"type":"Empty"}})";
  for (int i = 0; i < levels - 1; ++i) s += "]}}";
  return s;
}

// Makes children + 1 nodes, as the root counts too, so wide(300) holds 301. The index in "t" makes
// every child differ, so a lost or swapped child would change the bytes.
std::string wide(int children) {
  std::string s = R"({"tag":"iq","attrs":{"id":"1"},"content":{"type":"Children","value":[)";
  for (int i = 0; i < children; ++i) {
    if (i) s += ',';
    s += R"({"tag":"u","attrs":{"t":")" + std::to_string(i) +
         R"("},"content":{"type":"Text","value":"x"}})";
  }
  return s + "]}}";
}

struct Case {
  const char* name;
  std::string text;
  bool taken;  // the one-pass route handles it
};

TEST(NodeJsonFastEncode, AgreesWithTheFullRouteAndDeclinesEverythingElse) {
  // Being declined does not mean being invalid: "empty with null" and "keys reordered" are fine
  // for the full reader. The byte rows probe the digit loop: for 1000 it stops after 100 with a
  // digit still waiting, and for 01 it takes no digit after the zero, so both are refused.
  const std::vector<Case> cases = {
      {"empty", R"({"tag":"a","attrs":{},"content":{"type":"Empty"}})", true},
      {"text", R"({"tag":"a","attrs":{"x":"1"},"content":{"type":"Text","value":"hi"}})", true},
      {"empty text and tag", R"({"tag":"","attrs":{},"content":{"type":"Text","value":""}})", true},
      {"bytes edges",
       R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[0,9,10,99,100,255]}})", true},
      {"empty bytes", R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[]}})", true},
      {"empty children", R"({"tag":"a","attrs":{},"content":{"type":"Children","value":[]}})",
       true},
      {"whitespace",
       " \n{ \"tag\" : \"a\" ,\t\"attrs\" : { \"k\" : \"v\" } , \"content\" : { \"type\""
       " : \"Bytes\" , \"value\" : [ 1 , 2 ,3 ] } }\r\n",
       true},
      {"attrs unsorted, repeated",
       R"({"tag":"a","attrs":{"b":"1","a":"2","b":"3","":"e"},"content":{"type":"Empty"}})", true},
      {"non-ASCII",
       "{\"tag\":\"\xC3\xA9t\xE2\x82\xAC\",\"attrs\":{\"\xF0\x9F\x98\x80\":\"v\"},"
       "\"content\":{\"type\":\"Text\",\"value\":\"\xE4\xB8\xAD\"}}",
       true},
      {"42 levels", chain(42), true},
      {"wide", wide(300), true},
      // Declined: the full route decides (and may well accept).
      {"43 levels", chain(43), false},
      {"escape in string", R"({"tag":"a\n","attrs":{},"content":{"type":"Empty"}})", false},
      {"escaped key", R"({"t\u0061g":"a","attrs":{},"content":{"type":"Empty"}})", false},
      {"raw control char", "{\"tag\":\"a\x01\",\"attrs\":{},\"content\":{\"type\":\"Empty\"}}",
       false},
      {"invalid UTF-8", "{\"tag\":\"\xC3\",\"attrs\":{},\"content\":{\"type\":\"Empty\"}}", false},
      {"surrogate bytes",
       "{\"tag\":\"\xED\xA0\x80\",\"attrs\":{},\"content\":{\"type\":\"Empty\"}}", false},
      {"byte 256", R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[256]}})", false},
      {"byte 1000", R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[1000]}})", false},
      {"leading zero", R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[01]}})", false},
      {"negative", R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[-1]}})", false},
      {"fraction", R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[1.0]}})", false},
      {"exponent", R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[1e2]}})", false},
      {"trailing comma", R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[1,]}})",
       false},
      {"trailing text", R"({"tag":"a","attrs":{},"content":{"type":"Empty"}} x)", false},
      {"cut short", R"({"tag":"a","attrs":{},"content":{"type":"Empty"})", false},
      {"keys reordered", R"({"attrs":{},"tag":"a","content":{"type":"Empty"}})", false},
      {"value first", R"({"tag":"a","attrs":{},"content":{"value":"x","type":"Text"}})", false},
      {"unknown key", R"({"tag":"a","attrs":{},"content":{"type":"Empty"},"x":1})", false},
      {"empty with null", R"({"tag":"a","attrs":{},"content":{"type":"Empty","value":null}})",
       false},
      {"array form", R"(["a",{},{"type":"Empty"}])", false},
      {"lower-case type", R"({"tag":"a","attrs":{},"content":{"type":"text","value":"x"}})", false},
      {"missing value", R"({"tag":"a","attrs":{},"content":{"type":"Text"}})", false},
      {"attr not a string", R"({"tag":"a","attrs":{"k":1},"content":{"type":"Empty"}})", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    // Names the row in any failure, as all rows share the same few checks.
    SCOPED_TRACE(c.name);
    base::Bytes fast, full;
    bool taken = encode_node_json_fast(c.text, fast);
    EXPECT_EQ(taken, c.taken);
    if (taken) {
      // An assertion rather than an expectation: without a full result there is nothing to compare
      // against.
      ASSERT_TRUE(full_route(c.text, full));
      EXPECT_EQ(fast, full);
    }
  }
}

// Strings long enough for the block scan, with one odd byte at every
// place: in the block, at its edges, in the tail. Clean and valid strings
// are taken and agree with the full route; an escape, a raw control byte
// or invalid UTF-8 sends the text to the full route wherever it stands.
TEST(NodeJsonFastEncode, LongStringsAgreeWhereverTheOddByteStands) {
  struct Odd {
    const char* name;
    std::string bytes;
    bool taken;
  };
  // 0x1F is the highest control byte, so it tests the edge of that range. 0xC3 alone lacks its
  // continuation byte, and ED A0 80 would spell U+D800, a surrogate, which UTF-8 forbids.
  const Odd odds[] = {
      {"two-byte letter", "\xC3\xA9", true},
      {"four-byte letter", "\xF0\x9F\x98\x80", true},
      {"escape", "\\n", false},
      {"raw control byte", "\x1f", false},
      {"lone lead byte", "\xC3", false},
      {"surrogate", "\xED\xA0\x80", false},
  };
  // Lengths on and around multiples of the 16-byte block. The position runs up to and including
  // `len`, so the odd bytes also go after the last x. That makes 157 positions for each of the six
  // entries, 942 texts in all.
  for (size_t len : {15, 16, 17, 31, 32, 40}) {
    for (const auto& odd : odds) {
      for (size_t at = 0; at <= len; ++at) {
        std::string v(len, 'x');
        // A letter can straddle two blocks: put at 15, the two-byte one has 0xC3 as the last byte
        // of the first block and 0xA9 as the first of the next.
        v.insert(at, odd.bytes);
        // The value is used twice because its surroundings matter. After the attribute value comes
        // enough text to go on loading whole blocks; after the Text value only three bytes follow,
        // so for the accepted letters its last bytes go through the byte-by-byte loop.
        const std::string text = R"({"tag":"a","attrs":{"k":")" + v +
                                 R"("},"content":{"type":"Text","value":")" + v + R"("}})";
        SCOPED_TRACE(std::string(odd.name) + " at " + std::to_string(at) + " of " +
                     std::to_string(len));
        base::Bytes fast, full;
        bool taken = encode_node_json_fast(text, fast);
        // Stops at the first mismatch, since one fault in the scan could otherwise repeat over
        // hundreds of texts.
        ASSERT_EQ(taken, odd.taken);
        if (!taken) continue;
        ASSERT_TRUE(full_route(text, full));
        ASSERT_EQ(fast, full);
      }
    }
  }
}

TEST(NodeJsonFastEncode, NodeCountLimitIsLeftToTheFullRoute) {
  base::Bytes out, full;
  // The root is counted as well, so 16383 children are the most that fit.
  EXPECT_TRUE(encode_node_json_fast(wide(16383), out));  // 16384 nodes
  ASSERT_TRUE(full_route(wide(16383), full));
  // Compared before the next call, which reuses `out` and leaves it unspecified when it declines.
  EXPECT_EQ(out, full);
  // One child more makes 16385 nodes, and the encoder gives up on the last of them.
  EXPECT_FALSE(encode_node_json_fast(wide(16384), out));
}

TEST(NodeJsonFastEncode, BatchAgreesWithTheFullRoute) {
  const std::string a =
      R"({"tag":"a","attrs":{"z":"1","y":"2"},"content":{"type":"Text","value":"t"}})";
  const std::string b = R"({"tag":"b","attrs":{},"content":{"type":"Bytes","value":[7]}})";
  struct BatchCase {
    std::string text;
    bool taken;
  } cases[] = {
      {"[]", true},
      {" [ ] ", true},
      {"[" + a + "]", true},
      {"[" + a + " , " + b + "," + chain(42) + "]", true},
      {"[" + a + "," + R"(["b",{},{"type":"Empty"}])" + "]", false},
      {"[" + a + ",]", false},
      {"[" + a + "] ]", false},
      {a, false},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because the row with the chain is very long.
    SCOPED_TRACE(c.text.substr(0, 60));
    std::vector<base::Bytes> fast;
    bool taken = encode_nodes_json_fast(c.text, fast);
    EXPECT_EQ(taken, c.taken);
    if (!taken) continue;
    auto nodes = nodes_from_json(c.text);
    ASSERT_TRUE(nodes.ok());
    // The sizes must match before the loop indexes both lists by the same i.
    ASSERT_EQ(fast.size(), nodes->size());
    // Each item is compared with its node encoded alone, so nothing may carry over from one item
    // to the next, such as the node count or attributes.
    for (size_t i = 0; i < fast.size(); ++i) EXPECT_EQ(fast[i], *encode_node((*nodes)[i], false));
  }
}

}  // namespace
}  // namespace vevod_engine
