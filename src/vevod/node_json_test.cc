#include "vevod/node_json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vevod_engine {
namespace {

// A chain of `n` nested nodes in JSON form.
std::string json_chain(int n) {
  // For n = 3 this gives two openers, the innermost Empty node and two closers; n = 1 gives the
  // Empty node alone.
  std::string s;
  for (int i = 1; i < n; ++i)
    s += R"({"tag":"n","attrs":{},"content":{"type":"Children","value":[)";
  s += R"({"tag":"n","attrs":{},"content":{"type":"Empty"}})";
  for (int i = 1; i < n; ++i) s += "]}}";
  return s;
}

// Uses one child per content type, plus empty values, because Empty, empty Text, empty Bytes and
// empty Children must stay distinct in the output.
TEST(NodeJson, WritesCompactFixedOrderForEveryContent) {
  BinaryNode iq{"iq", {}, NodeChildren{}};
  // Set in the order type, id, while the expected text has id first: the output follows key order,
  // not insertion order.
  iq.attrs.set("type", "get");
  iq.attrs.set("id", "1");
  // Refers into `iq`, so the children pushed below become part of the node being written.
  auto& cs = std::get<NodeChildren>(iq.content);
  cs.push_back(BinaryNode{"ping", {}, EmptyContent{}});
  cs.push_back(BinaryNode{"t", {}, std::string()});
  // The byte values sit on both sides of each change in digit count: 9 and 10, 99 and 100, and the
  // two ends 0 and 255.
  cs.push_back(BinaryNode{"b", {}, base::Bytes{0, 9, 10, 99, 100, 255}});
  cs.push_back(BinaryNode{"e", {}, base::Bytes{}});
  cs.push_back(BinaryNode{"c", {}, NodeChildren{}});
  const std::string want =
      R"({"tag":"iq","attrs":{"id":"1","type":"get"},"content":{"type":"Children","value":[)"
      R"({"tag":"ping","attrs":{},"content":{"type":"Empty"}},)"
      R"({"tag":"t","attrs":{},"content":{"type":"Text","value":""}},)"
      R"({"tag":"b","attrs":{},"content":{"type":"Bytes","value":[0,9,10,99,100,255]}},)"
      R"({"tag":"e","attrs":{},"content":{"type":"Bytes","value":[]}},)"
      R"({"tag":"c","attrs":{},"content":{"type":"Children","value":[]}}]}})";
  EXPECT_EQ(node_to_json(iq), want);
  // Reading the text back shows that the empty values also keep their types on the way in.
  auto back = node_from_json(want);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, iq);
  EXPECT_EQ(nodes_to_json({}), "[]");
  EXPECT_EQ(nodes_to_json({cs[0], cs[0]}),
            R"([{"tag":"ping","attrs":{},"content":{"type":"Empty"}},)"
            R"({"tag":"ping","attrs":{},"content":{"type":"Empty"}}])");
}

TEST(NodeJson, EscapesOnlyWhatJsonRequires) {
  BinaryNode n{"a\nb\xc3\xa9\"\\\x01\x1f/", {}, std::string("\t\r\b\f")};
  EXPECT_EQ(node_to_json(n),
            "{\"tag\":\"a\\nb\xc3\xa9\\\"\\\\\\u0001\\u001f/\",\"attrs\":{},"
            "\"content\":{\"type\":\"Text\",\"value\":\"\\t\\r\\b\\f\"}}");
  auto back = node_from_json(node_to_json(n));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, n);
}

// The JSON string of s, one byte at a time.
std::string json_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Strings with a byte to escape at every place of the block scan, and
// strings whose escapes outgrow the room made for their plain length: the
// tree writer and the straight decode write the same text, and the decode
// appends after what the string held.
TEST(NodeJson, EscapesAnywhereInLongStringsAndWhenTheyOutgrowTheRoom) {
  std::vector<std::string> values;
  for (size_t len : {15, 16, 17, 33})
    for (char odd : {'"', '\\', '\n', '\x01'})
      for (size_t at = 0; at <= len; ++at) {
        std::string v(len, 'x');
        v.insert(v.begin() + long(at), odd);
        values.push_back(v);
      }
  values.push_back(std::string(300, '\x02'));
  values.push_back("ab" + std::string(2000, '\x1f') + "cd");
  for (const auto& v : values) {
    SCOPED_TRACE(json_quoted(v).substr(0, 60));
    BinaryNode n{v, {}, v};
    n.attrs.set(v, v);
    const std::string want = "{\"tag\":" + json_quoted(v) + ",\"attrs\":{" + json_quoted(v) + ":" +
                             json_quoted(v) +
                             "},\"content\":{\"type\":\"Text\",\"value\":" + json_quoted(v) + "}}";
    ASSERT_EQ(node_to_json(n), want);
    auto wire = encode_node(n, false);
    ASSERT_TRUE(wire.ok());
    std::string out = "[";
    ASSERT_TRUE(append_decoded_node_json(*wire, out).ok());
    ASSERT_EQ(out, "[" + want);
  }
}

// Each entry departs from the writer's form in some way, and the reader must still produce the
// same node as for the plain form.
TEST(NodeJson, ReaderLeniency) {
  BinaryNode a{"a", {}, EmptyContent{}};
  BinaryNode text{"a", {}, std::string("x")};
  BinaryNode attrs{"a", {}, EmptyContent{}};
  // The value 2 is the later of the two given for `k` in the last entry, so the test fails if the
  // first one is kept.
  attrs.attrs.set("k", "2");
  struct Case {
    const char* json;
    BinaryNode want;
  } cases[] = {
      {R"( { "content" : {"type":"Empty"} , "attrs":{}, "tag":"a" } )", a},
      {R"({"tag":"a","x":[1,{"y":null}],"attrs":{},"content":{"type":"Empty","z":1}})", a},
      {R"({"tag":"a","attrs":{},"content":{"type":"Empty","value":null}})", a},
      {R"({"tag":"a","attrs":{},"content":{"value":null,"type":"Empty"}})", a},
      {R"({"tag":"a","attrs":{},"content":{"value":"x","type":"Text"}})", text},
      {R"(["a",{},{"type":"Text","value":"x"}])", text},
      {"{\"tag\":\"a\",\"attrs\":{},\"content\":{\"type\":\"Bytes\",\"value\":[ 0 ,\n 7,255 "
       ",10\t]}}",
       BinaryNode{"a", {}, base::Bytes{0, 7, 255, 10}}},
      {R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[ ]}})",
       BinaryNode{"a", {}, base::Bytes{}}},
      {R"({"tag":"a","attrs":{"k":"1","k":"2"},"content":{"type":"Empty"}})", attrs},
  };
  for (const auto& c : cases) {
    auto r = node_from_json(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.json;
  }
  // A value given before its type is read with the type's meaning.
  auto kids = node_from_json(
      R"({"content":{"value":[["b",{},{"type":"Bytes","value":[1,2]}]],"type":"Children"},"tag":"p","attrs":{}})");
  ASSERT_TRUE(kids.ok()) << kids.error();
  // The child was written in array form inside a value that came before its type, so this checks
  // both allowances together.
  const auto& cs = std::get<NodeChildren>(kids->content);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(std::get<base::Bytes>(cs[0].content), (base::Bytes{1, 2}));
}

// Covers missing and repeated fields, wrong types, out-of-range bytes, leftover text and wrong
// array lengths. For several bad numbers the fragment is the number itself, so the message must
// quote the offending value.
TEST(NodeJson, ReaderFailuresNameTheProblemAndPosition) {
  struct Case {
    const char* json;
    const char* fragment;  // what the message must contain
  } cases[] = {
      {R"({"attrs":{},"content":{"type":"Empty"}})", "missing field `tag`"},
      {R"({"tag":"a","content":{"type":"Empty"}})", "missing field `attrs`"},
      {R"({"tag":"a","attrs":{}})", "missing field `content`"},
      {R"({"tag":"a","attrs":{},"content":{}})", "missing field `type`"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Text"}})", "missing field `value`"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Children"}})", "missing field `value`"},
      {R"({"tag":"a","tag":"b","attrs":{},"content":{"type":"Empty"}})", "duplicate field `tag`"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Empty","type":"Empty"}})",
       "duplicate field `type`"},
      {R"({"tag":"a","attrs":{},"content":{"type":"text","value":"x"}})", "unknown variant `text`"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[256]}})", "256"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[-1]}})", "-1"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[1,1000]}})", "1000"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[1,2.5]}})", "2.5"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[1e2]}})", "expected u8"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":[1,"2"]}})", "expected u8"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Bytes","value":{}}})", "invalid type"},
      {R"({"tag":"a","attrs":{"k":1},"content":{"type":"Empty"}})", "invalid type"},
      {R"({"tag":5,"attrs":{},"content":{"type":"Empty"}})", "invalid type"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Empty"}} x)", "trailing characters"},
      {R"({"tag":"a","attrs":{},"content":{"type":"Empty"})", "line 1 column"},
      {R"(["a",{}])", "invalid length 2"},
      {R"(["a",{},{"type":"Empty"},1])", "invalid length"},
      {"\"a\"", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = node_from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    // Prints the actual message beside the input, because a mismatch in wording cannot be
    // understood from the fragment alone.
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << c.json << " -> " << r.error();
    // Holds for every entry: whatever the fault, its position must be given.
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
  auto lines = node_from_json(
      "{\n  \"tag\": \"a\",\n  \"attrs\": {},\n  \"content\": {\"type\":\"Nope\"}\n}");
  ASSERT_FALSE(lines.ok());
  EXPECT_NE(lines.error().find("at line 4 column"), std::string::npos) << lines.error();
  // A single node is not accepted as a batch of one; the outer array is required.
  auto batch = nodes_from_json(R"({"tag":"a","attrs":{},"content":{"type":"Empty"}})");
  ASSERT_FALSE(batch.ok());
  EXPECT_NE(batch.error().find("invalid type"), std::string::npos) << batch.error();
}

// Each node level adds three containers: the node object, its content object and the child array.
// The 42nd node opens at depth 124 and its inner objects reach 125. The 43rd opens at 127, so its
// attrs object would be at 128, past the limit.
TEST(NodeJson, NestingLimitAllows42NodesAndRefuses43) {
  auto ok = node_from_json(json_chain(42));
  ASSERT_TRUE(ok.ok()) << ok.error();
  auto deep = node_from_json(json_chain(43));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();
  // In a batch the outer array is one more level: 42 still fit (126).
  std::string fits = "[";
  fits += json_chain(42);
  fits += ',';
  // A second item after the deep one shows that depth is given back when an item closes, instead
  // of adding up across the array.
  fits += json_chain(2);
  fits += ']';
  EXPECT_TRUE(nodes_from_json(fits).ok());
  std::string deeper = "[";
  deeper += json_chain(43);
  deeper += ']';
  EXPECT_FALSE(nodes_from_json(deeper).ok());
}

}  // namespace
}  // namespace vevod_engine
