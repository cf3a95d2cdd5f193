#include "vevod/node_codec_flat.h"

#include <gtest/gtest.h>

#include "vevod/node_json.h"

namespace vevod_engine {
namespace {

base::Bytes wire_of(const BinaryNode& n, bool compress = false) { return *encode_node(n, compress); }

BinaryNode sample() {
  BinaryNode root{"message", {}, NodeChildren{}};
  root.attrs.set("to", "x@s.net");
  root.attrs.set("id", "ABC");
  auto& cs = std::get<NodeChildren>(root.content);
  cs.push_back(BinaryNode{"b", {}, base::Bytes{1, 2, 3}});
  cs.push_back(BinaryNode{"t", {}, std::string()});
  cs.push_back(BinaryNode{"e", {}, EmptyContent{}});
  cs.push_back(BinaryNode{"c", {}, NodeChildren{BinaryNode{"d", {}, base::Bytes{9}}}});
  return root;
}

TEST(FlatDecode, AgreesWithTheTreeDecoderAsciiAndWide) {
  BinaryNode wide = sample();
  wide.attrs.set("name", "J\xc3\xbcrgen \xf0\x9f\x98\x80");
  std::get<NodeChildren>(wide.content).push_back(BinaryNode{"\xe2\x82\xac", {}, std::string("ok")});
  for (const BinaryNode& n : {sample(), wide}) {
    FlatNodes flat;
    ASSERT_TRUE(decode_node_flat(wire_of(n, true), flat).ok());
    ASSERT_TRUE(decode_node_flat(wire_of(n), flat).ok());
    EXPECT_EQ(flat.roots, 2u);
    auto back = nodes_from_flat(flat);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], n);
    EXPECT_EQ(back[1], n);
  }
  FlatNodes ascii;
  ASSERT_TRUE(decode_node_flat(wire_of(sample()), ascii).ok());
  EXPECT_FALSE(ascii.wide);
  // The surrogate pair counts two units.
  FlatNodes emoji;
  ASSERT_TRUE(decode_node_flat(wire_of(BinaryNode{"\xf0\x9f\x98\x80", {}, EmptyContent{}}), emoji).ok());
  EXPECT_TRUE(emoji.wide);
  EXPECT_EQ(emoji.shape[0], 2u);
}

TEST(FlatDecode, WireAttributesOutOfOrderAreSortedLastWins) {
  // Keys b, a, b on the wire.
  base::Bytes w{0x00, 0x56, 1, 0, 0, 0, 'x', 3, 0};
  for (auto [k, v] : {std::pair{'b', '1'}, {'a', '2'}, {'b', '3'}}) {
    base::Bytes kv{1, 0, 0, 0, uint8_t(k), 1, 0, 0, 0, uint8_t(v)};
    w.insert(w.end(), kv.begin(), kv.end());
  }
  w.push_back(0);
  FlatNodes flat;
  ASSERT_TRUE(decode_node_flat(w, flat).ok());
  auto tree = decode_node(w);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(nodes_from_flat(flat)[0], *tree);
  std::string json;
  ASSERT_TRUE(append_decoded_node_json(w, json).ok());
  EXPECT_EQ(json, R"({"tag":"x","attrs":{"a":"2","b":"3"},"content":{"type":"Empty"}})");
}

TEST(FlatDecode, StreamedJsonMatchesTheTreeWriter) {
  std::string json;
  ASSERT_TRUE(append_decoded_node_json(wire_of(sample(), true), json).ok());
  EXPECT_EQ(json, node_to_json(sample()));
}

TEST(FlatDecode, ErrorsMatchTheTreeDecoder) {
  base::Bytes good = wire_of(sample());
  std::vector<base::Bytes> inputs = {{}, {0x00}, {0x00, 0x57}, {0x02, 1, 2, 3}};
  for (size_t cut = 2; cut < good.size(); ++cut) inputs.emplace_back(good.begin(), good.begin() + cut);
  for (const auto& in : inputs) {
    auto tree = decode_node(in);
    FlatNodes flat;
    auto f = decode_node_flat(in, flat);
    std::string json;
    auto j = append_decoded_node_json(in, json);
    ASSERT_EQ(tree.ok(), f.ok());
    ASSERT_EQ(tree.ok(), j.ok());
    if (!tree.ok()) {
      EXPECT_EQ(f.error(), tree.error());
      EXPECT_EQ(j.error(), tree.error());
    }
  }
}

}  // namespace
}  // namespace vevod_engine
