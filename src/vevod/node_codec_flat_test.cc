#include "vevod/node_codec_flat.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "vevod/node_codec_flat_testing.h"
#include "vevod/node_json.h"

namespace vevod_engine {
namespace {

base::Bytes wire_of(const BinaryNode& n, bool compress = false) {
  return *encode_node(n, compress);
}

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
  ASSERT_TRUE(
      decode_node_flat(wire_of(BinaryNode{"\xf0\x9f\x98\x80", {}, EmptyContent{}}), emoji).ok());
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
  for (size_t cut = 2; cut < good.size(); ++cut)
    inputs.emplace_back(good.begin(), good.begin() + cut);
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

// Wire bytes of a node written as given: attributes in the given order
// (repeats allowed), content a text or children written the same way.
struct RawNode {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::optional<std::string> text;
  std::vector<RawNode> children;
};

void put_raw_str(base::Bytes& w, const std::string& s) {
  uint32_t n = uint32_t(s.size());
  for (int i = 0; i < 4; ++i) w.push_back(uint8_t(n >> (8 * i)));
  w.insert(w.end(), s.begin(), s.end());
}

void put_raw(base::Bytes& w, const RawNode& n) {
  put_raw_str(w, n.tag);
  w.push_back(uint8_t(n.attrs.size()));
  w.push_back(uint8_t(n.attrs.size() >> 8));
  for (const auto& [k, v] : n.attrs) {
    put_raw_str(w, k);
    put_raw_str(w, v);
  }
  if (n.text) {
    w.push_back(1);
    put_raw_str(w, *n.text);
  } else {
    w.push_back(3);
    uint32_t c = uint32_t(n.children.size());
    for (int i = 0; i < 4; ++i) w.push_back(uint8_t(c >> (8 * i)));
    for (const auto& ch : n.children) put_raw(w, ch);
  }
}

base::Bytes raw_wire(const RawNode& n) {
  base::Bytes w{0x00, 0x56};
  put_raw(w, n);
  return w;
}

// A list of users as a server sends them: the same tags, keys and short
// values again and again, long values unique.
RawNode user_list(size_t n, const std::string& first_tag = "user") {
  RawNode root{"iq", {{"id", "1"}, {"type", "result"}}, std::nullopt, {}};
  for (size_t i = 0; i < n; ++i) {
    root.children.push_back(
        RawNode{i == 0 ? first_tag : "user",
                {{"jid", "4915" + std::to_string(1000000 + i) + "@s.example.net"},
                 {"status", i % 2 ? "available" : "away"},
                 {"t", std::to_string(1700000000 + i)}},
                "about " + std::to_string(i % 3),
                {}});
  }
  return root;
}

TEST(FlatDecode, RepeatedStringsAndTakenBackAttributesAgreeWithTheTreeDecoder) {
  std::vector<std::pair<const char*, base::Bytes>> cases;
  cases.emplace_back("repeats", raw_wire(user_list(40)));
  // Out-of-order and repeated keys after many strings were remembered:
  // the attributes written so far are taken back and sorted.
  RawNode unordered = user_list(40);
  unordered.children[30].attrs = {
      {"t", "9"}, {"jid", "x@s.example.net"}, {"status", "away"}, {"jid", "y@s.example.net"}};
  cases.emplace_back("unordered", raw_wire(unordered));
  // A non-ASCII string after remembered ones switches to UTF-16 midway,
  // once inside attributes that are then taken back.
  RawNode wide = user_list(40);
  wide.children[20].text = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  wide.children[25].attrs = {{"status", "away"}, {"n\xc3\xa4me", "\xe2\x82\xac"}, {"jid", "z@s"}};
  cases.emplace_back("wide", raw_wire(wide));
  // Non-ASCII from the first string on.
  cases.emplace_back("wide from the start", raw_wire(user_list(40, "\xc3\xbcser")));
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    ASSERT_GE(wire.size(), 512u);  // large enough to look for repeats
    auto tree = decode_node(wire);
    ASSERT_TRUE(tree.ok());
    FlatNodes flat;
    ASSERT_TRUE(decode_node_flat(wire, flat).ok());
    // A second root in the same flat form may refer to strings of the first.
    ASSERT_TRUE(decode_node_flat(wire, flat).ok());
    auto back = nodes_from_flat(flat);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], *tree);
    EXPECT_EQ(back[1], *tree);
  }
  // The ASCII list is written with far fewer string units than it has.
  FlatNodes flat;
  ASSERT_TRUE(decode_node_flat(cases[0].second, flat).ok());
  EXPECT_GT(flat.slots, 0u);
  size_t units = 0;
  for (const auto& c : user_list(40).children) {
    units += c.tag.size() + c.text->size();
    for (const auto& [k, v] : c.attrs) units += k.size() + v.size();
  }
  EXPECT_LT(flat.latin1.size(), units * 3 / 4);
  // Reused after clear(), nothing of the earlier table leaks into a new form.
  flat.clear();
  ASSERT_TRUE(decode_node_flat(cases[1].second, flat).ok());
  EXPECT_EQ(nodes_from_flat(flat)[0], *decode_node(cases[1].second));
}

// The runs of a flat form's shape, read the way the builder reads them:
// for each, its length m (the siblings after the one it follows).
std::vector<uint32_t> runs_in(const FlatNodes& flat) {
  std::vector<uint32_t> runs;
  size_t p = 0;
  auto str = [&]() { ++p; };
  std::function<void()> node = [&]() {
    str();
    uint32_t na = flat.shape[p++];
    for (uint32_t i = 0; i < 2 * na; ++i) str();
    uint32_t kind = flat.shape[p++];
    if (kind == 1) str();
    if (kind == 2) p += 2;
    if (kind != 3) return;
    uint32_t n = flat.shape[p++];
    for (uint32_t i = 0; i < n;) {
      node();
      if (++i < n && flat.shape[p] == kFlatRun) {
        uint32_t m = flat.shape[p + 1], rkind = flat.shape[p + 2];
        p += 3;
        str();
        uint32_t rna = flat.shape[p++];
        p += rna + m * (rna + (rkind == 1 ? 1 : rkind == 2 ? 2 : 0));
        runs.push_back(m);
        i += m;
      }
    }
  };
  for (uint32_t r = 0; r < flat.roots; ++r) node();
  EXPECT_EQ(p, flat.shape.size());
  return runs;
}

TEST(FlatDecode, SiblingsOfOneStructureFormRunsThatAgreeWithTheTreeDecoder) {
  auto leaf = [](std::string tag, std::vector<std::pair<std::string, std::string>> attrs,
                 std::optional<std::string> text) {
    return RawNode{tag, attrs, text, {}};
  };
  auto list = [](std::vector<RawNode> kids) { return RawNode{"r", {}, std::nullopt, kids}; };
  RawNode u = leaf("u", {{"a", "1"}, {"b", "2"}}, "x");
  std::vector<RawNode> nine(4, leaf("w", {}, "t"));
  for (auto& n : nine)
    for (char k = 'a'; k <= 'i'; ++k) n.attrs.emplace_back(std::string(1, k), "v");
  std::vector<RawNode> eight = nine;
  for (auto& n : eight) n.attrs.pop_back();
  RawNode nest{"c", {}, std::nullopt, {u, u}};
  struct Case {
    const char* name;
    RawNode tree;
    std::vector<uint32_t> runs;
  } cases[] = {
      // Nodes with children, even none, never lead a run; their own
      // children may.
      {"empty children lists",
       list(
           {u, u, u, leaf("e", {{"k", "v"}}, std::nullopt), leaf("e", {{"k", "w"}}, std::nullopt)}),
       {2}},
      {"children lists", list({nest, nest}), {1, 1}},
      {"another tag ends a run",
       list({u, u, leaf("v", {{"a", "1"}, {"b", "2"}}, "x"), u, u}),
       {1, 1}},
      {"another key", list({u, u, leaf("u", {{"a", "1"}, {"c", "2"}}, "x"), u, u}), {1, 1}},
      {"another key length", list({u, u, leaf("u", {{"a", "1"}, {"bb", "2"}}, "x"), u, u}), {1, 1}},
      {"one attribute more",
       list({u, u, leaf("u", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, "x"), u}),
       {1}},
      {"one attribute less",
       list({u, leaf("u", {{"a", "1"}}, "x"), leaf("u", {{"a", "2"}}, "y")}),
       {1}},
      {"another kind", list({u, u, leaf("u", {{"a", "1"}, {"b", "2"}}, std::nullopt), u}), {1}},
      {"unsorted keys", list({u, u, leaf("u", {{"b", "2"}, {"a", "1"}}, "x"), u, u}), {1, 1}},
      {"unsorted leader", list({leaf("u", {{"b", "2"}, {"a", "1"}}, "x"), u, u}), {1}},
      {"non-ASCII values in a run",
       list({u, leaf("u", {{"a", "\xc3\xa9"}, {"b", "2"}}, "\xe2\x82\xac"), u}),
       {2}},
      {"non-ASCII tag and key",
       list({leaf("\xc3\xbc", {{"\xc3\xa4", "1"}}, "x"),
             leaf("\xc3\xbc", {{"\xc3\xa4", "2"}}, "y")}),
       {1}},
      // Texts around the 32 bytes copied at once, the last one ending the
      // payload.
      {"long texts",
       list({leaf("u", {{"a", std::string(31, 'x')}}, std::string(32, 'y')),
             leaf("u", {{"a", std::string(33, 'x')}}, std::string(40, 'z')),
             leaf("u", {{"a", "1"}}, std::string(100, 'w')),
             leaf("u", {{"a", "2"}}, std::string(33, 'v'))}),
       {3}},
      {"eight attributes", list(eight), {3}},
      {"nine attributes", list(nine), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes wire = raw_wire(c.tree);
    auto tree = decode_node(wire);
    ASSERT_TRUE(tree.ok());
    FlatNodes flat;
    ASSERT_TRUE(decode_node_flat(wire, flat).ok());
    EXPECT_EQ(runs_in(flat), c.runs);
    auto back = nodes_from_flat(flat);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], *tree);
  }
  // Runs of bytes contents (empty ones too) and of empty contents.
  BinaryNode mixed{"r", {}, NodeChildren{}};
  for (int i = 0; i < 5; ++i) {
    BinaryNode b{"b", {}, base::Bytes(size_t(i * 3), uint8_t(i))};
    b.attrs.set("n", std::to_string(i));
    std::get<NodeChildren>(mixed.content).push_back(b);
  }
  for (int i = 0; i < 3; ++i)
    std::get<NodeChildren>(mixed.content).push_back(BinaryNode{"e", {}, EmptyContent{}});
  FlatNodes flat;
  ASSERT_TRUE(decode_node_flat(wire_of(mixed), flat).ok());
  EXPECT_EQ(runs_in(flat), (std::vector<uint32_t>{4, 2}));
  EXPECT_TRUE(flat.has_bytes);
  EXPECT_EQ(nodes_from_flat(flat)[0], mixed);
}

TEST(FlatDecode, RunColumnsOfNewValuesStopBeingLookedUp) {
  // Column a: 20 new values, then one value again and again; column b: a
  // value that comes back every eighth time, among new ones.
  RawNode list{"r", {}, std::nullopt, {}};
  for (int i = 0; i < 60; ++i) {
    list.children.push_back(RawNode{"u",
                                    {{"a", i < 20 ? "a-" + std::to_string(i) : "XQ"},
                                     {"b", i % 8 == 7 ? "YZ" : "b-" + std::to_string(i)}},
                                    "",
                                    {}});
  }
  base::Bytes wire = raw_wire(list);
  ASSERT_GE(wire.size(), 512u);
  FlatNodes flat;
  ASSERT_TRUE(decode_node_flat(wire, flat).ok());
  EXPECT_EQ(nodes_from_flat(flat)[0], *decode_node(wire));
  EXPECT_EQ(runs_in(flat), std::vector<uint32_t>{59});
  std::string text(flat.latin1.data(), flat.latin1.size());
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  };
  // Column a stopped being looked up after 16 new values: XQ is written
  // each time; column b found YZ often enough to keep looking.
  EXPECT_EQ(count("XQ"), 40u);
  EXPECT_EQ(count("YZ"), 1u);
}

TEST(FlatDecode, FailuresInsideARunAreTheTreeDecodersErrors) {
  RawNode u{"u", {{"a", "1"}, {"b", "2"}}, "x", {}};
  RawNode list{"r", {}, std::nullopt, {u, u, u, u}};
  std::vector<base::Bytes> inputs;
  // Every cut of a list that forms a run, and invalid UTF-8 in each string
  // of a run element.
  base::Bytes good = raw_wire(list);
  for (size_t cut = 2; cut < good.size(); ++cut)
    inputs.emplace_back(good.begin(), good.begin() + cut);
  for (int which = 0; which < 3; ++which) {
    RawNode bad = list;
    std::string& s = which == 0   ? bad.children[2].attrs[0].second
                     : which == 1 ? bad.children[2].attrs[1].second
                                  : *bad.children[2].text;
    s = "\xff";
    inputs.push_back(raw_wire(bad));
  }
  // The node count limit reached inside a run, and just not.
  for (size_t kids : {size_t(MAX_NODE_COUNT) - 1, size_t(MAX_NODE_COUNT)}) {
    RawNode many{"r", {}, std::nullopt, std::vector<RawNode>(kids, RawNode{"c", {}, "", {}})};
    inputs.push_back(raw_wire(many));
  }
  for (const auto& in : inputs) {
    auto tree = decode_node(in);
    FlatNodes flat;
    auto f = decode_node_flat(in, flat);
    ASSERT_EQ(tree.ok(), f.ok());
    if (!tree.ok()) {
      EXPECT_EQ(f.error(), tree.error());
    } else {
      EXPECT_EQ(nodes_from_flat(flat)[0], *tree);
    }
  }
  EXPECT_FALSE(decode_node(inputs.back()).ok());
  EXPECT_TRUE(decode_node(inputs[inputs.size() - 2]).ok());
}

}  // namespace
}  // namespace vevod_engine

namespace vevod_engine {
namespace {

// The flat input a JavaScript reader would produce for `nodes`, with the
// attributes given in `attr_order` (wire order reversed when set) so the
// encoder's sorting is exercised.
struct FlatBuilder {
  std::u16string text;
  std::vector<uint32_t> shape{0};
  std::vector<base::Bytes> blobs;

  void str(const std::string& s) {
    size_t before = text.size();
    flat_testing::append_utf16(text, s);
    shape.push_back(uint32_t(text.size() - before));
  }
  void node(const BinaryNode& n, bool reverse_attrs) {
    str(n.tag);
    std::vector<NodeAttrs::Entry> attrs(n.attrs.begin(), n.attrs.end());
    if (reverse_attrs) std::reverse(attrs.begin(), attrs.end());
    shape.push_back(uint32_t(attrs.size()));
    for (const auto& [k, v] : attrs) {
      str(k);
      str(v);
    }
    switch (content_kind(n.content)) {
      case ContentKind::Empty:
        shape.push_back(0);
        break;
      case ContentKind::Text:
        shape.push_back(1);
        str(std::get<std::string>(n.content));
        break;
      case ContentKind::Bytes:
        shape.push_back(2);
        shape.push_back(uint32_t(blobs.size()));
        blobs.push_back(std::get<base::Bytes>(n.content));
        break;
      case ContentKind::Children:
        shape.push_back(3);
        shape.push_back(uint32_t(std::get<NodeChildren>(n.content).size()));
        for (const auto& c : std::get<NodeChildren>(n.content)) node(c, reverse_attrs);
        break;
    }
  }
  void root(const BinaryNode& n, bool reverse_attrs) {
    node(n, reverse_attrs);
    ++shape[0];
  }
  FlatInput input() const {
    FlatInput in;
    in.text = text.data();
    in.text_len = text.size();
    in.shape = shape.data();
    in.shape_len = shape.size();
    for (const auto& b : blobs) in.bytes.emplace_back(b);
    return in;
  }
};

BinaryNode chain_of(unsigned n) {
  BinaryNode node{"n", {}, EmptyContent{}};
  for (unsigned i = 1; i < n; ++i) node = BinaryNode{"n", {}, NodeChildren{std::move(node)}};
  return node;
}

TEST(FlatEncode, MatchesTheTreeEncoderOutputAndErrors) {
  BinaryNode wide = sample();
  wide.attrs.set("z", "\xf0\x9f\x98\x80 \xe2\x82\xac \xc3\xa9");
  wide.attrs.set("a", "first");
  BinaryNode many{"r", {}, NodeChildren(16383, BinaryNode{"c", {}, EmptyContent{}})};
  BinaryNode too_many{"r", {}, NodeChildren(16384, BinaryNode{"c", {}, EmptyContent{}})};
  BinaryNode big{"b", {}, base::Bytes(MAX_PACKET_SIZE - 13, 1)};
  BinaryNode too_big{"b", {}, base::Bytes(MAX_PACKET_SIZE - 12, 1)};
  // A tree too large and also too deep further on: the depth error wins.
  BinaryNode big_then_deep{"r", {}, NodeChildren{too_big, chain_of(64)}};
  // Past the size limit every later node is only counted: its attributes
  // (out of order when reversed), text, bytes and children, or the count.
  BinaryNode big_then_mixed{"r", {}, NodeChildren{too_big, wide, sample()}};
  BinaryNode big_then_many{"r", {}, NodeChildren{too_big, too_many}};
  const BinaryNode* cases[] = {&wide,    &many,          &too_many,       &big,
                               &too_big, &big_then_deep, &big_then_mixed, &big_then_many};
  for (const BinaryNode* n : cases) {
    for (bool reverse : {false, true}) {
      FlatBuilder fb;
      fb.root(*n, reverse);
      fb.root(sample(), reverse);
      FlatInput in = fb.input();
      FlatEncoder enc(in);
      ASSERT_EQ(enc.roots(), 2u);
      for (bool compress : {false, true}) {
        auto want = encode_node(*n, compress);
        auto got = FlatEncoder(in).next(compress);
        ASSERT_EQ(got.ok(), want.ok());
        if (want.ok()) {
          if (got->size() <= MAX_PACKET_SIZE) {  // a full-size plain packet is no valid input
            auto back = decode_node(*got);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(*back, *n);
          }
          if (!compress) {
            EXPECT_EQ(*got, *want);
          }
        } else {
          EXPECT_EQ(got.error(), want.error());
        }
      }
      auto first = enc.next(false);
      auto second = enc.next(false);
      ASSERT_EQ(first.ok(), encode_node(*n, false).ok());
      if (first.ok()) {
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(*second, *encode_node(sample(), false));
      }
    }
  }
}

TEST(FlatEncode, RepeatedKeysLoneSurrogatesAndUnreadLists) {
  // Keys b, a, b: sorted, last b wins. Text "x", a lone high surrogate, "y".
  std::u16string text = u"tbxa2b3x";
  text += char16_t(0xD800);
  text += u"y";
  std::vector<uint32_t> shape = {1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 3};
  FlatInput in{text.data(), text.size(), shape.data(), shape.size(), {}};
  auto r = FlatEncoder(in).next(false);
  ASSERT_TRUE(r.ok());
  auto node = decode_node(*r);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->tag, "t");
  ASSERT_EQ(node->attrs.size(), 2u);
  EXPECT_EQ(*node->attrs.find("a"), "2");
  EXPECT_EQ(*node->attrs.find("b"), "3");
  EXPECT_EQ(std::get<std::string>(node->content), "x\xef\xbf\xbdy");

  // Kind 4 at the last level is the codec's depth error; a shape that ends
  // early is refused without reading past it.
  FlatBuilder fb;
  fb.root(chain_of(64), false);
  fb.shape.resize(fb.shape.size() - 1);  // the innermost node's kind 0
  fb.shape.push_back(4);
  FlatInput deep = fb.input();
  auto d = FlatEncoder(deep).next(false);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, CodecError::Kind::DepthExceeded);
  FlatBuilder cut;
  cut.root(sample(), false);
  cut.shape.resize(cut.shape.size() - 3);
  FlatInput short_in = cut.input();
  EXPECT_FALSE(FlatEncoder(short_in).next(false).ok());
}

}  // namespace
}  // namespace vevod_engine
