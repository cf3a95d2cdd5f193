/*
 * Checks the binary node codec from both ends: trees go through encode_node and back through
 * decode_node, and bytes written by hand reach the decoder where the encoder would refuse to make
 * them. Small builders supply the inputs: hex text, chains and wide trees sized to a limit, and
 * streams made by zlib itself. Depth, node count and packet size are each tried at the largest
 * accepted value and just past it, where an off-by-one would show. Malformed input is matched to
 * the error kind or message it must give, and a last table tries the UTF-8 validator alone.
 */
#include "vevod/node_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vevod_engine {
namespace {

// Spaces only group the digits: "00 56" becomes "0056" and then the bytes 0x00 and 0x56. A last
// digit without a partner is dropped, because the loop takes two at a time, and std::stoi throws
// on a pair such as "zz".
base::Bytes hex(std::string_view h) {
  base::Bytes out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

BinaryNode leaf(std::string tag) {
  return BinaryNode{std::move(tag), {}, EmptyContent{}};
}

// A chain of `n` nodes: the root and n-1 descendants, each the only child.
BinaryNode chain(unsigned n) {
  // Built from the leaf upwards: each pass moves the chain so far into a new parent, which then
  // becomes the chain. No recursion is needed, and n = 1 gives the bare leaf.
  BinaryNode node = leaf("n");
  for (unsigned i = 1; i < n; ++i) {
    BinaryNode parent = leaf("n");
    parent.content = NodeChildren{std::move(node)};
    node = std::move(parent);
  }
  return node;
}

// A root with `total - 1` leaf children.
BinaryNode wide(unsigned total) {
  BinaryNode root = leaf("r");
  // `total` must be at least 1, as the unsigned subtraction would wrap at 0.
  NodeChildren cs(total - 1, leaf("c"));
  root.content = std::move(cs);
  return root;
}

// Calls zlib directly, so the decoder also meets streams that the codec's own encoder did not
// write. `n` goes in as the room in `out` and comes back as the length written, hence the second
// resize.
base::Bytes zlib_compress(const base::Bytes& in) {
  uLongf n = compressBound(in.size());
  base::Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), 6), Z_OK);
  out.resize(n);
  return out;
}

// Pins the exact bytes, so a change that encoder and decoder share still fails here. In the first
// case 00 is the flags byte, 56 the marker, 01000000 the little-endian tag length, 61 the tag "a",
// 0000 the attribute count and the last 00 the Empty kind. A child, as in the third case, repeats
// this layout from the tag length on, without flags or marker.
TEST(NodeCodec, EncodesTheReferenceLayouts) {
  BinaryNode iq{"iq", {}, std::string("x")};
  iq.attrs.set("id", "1");
  BinaryNode parent{"a", {}, NodeChildren{leaf("b")}};
  struct Case {
    BinaryNode node;
    const char* hex;
  } cases[] = {
      {leaf("a"), "00 56 01000000 61 0000 00"},
      {iq, "00 56 02000000 6971 0100 02000000 6964 01000000 31 01 01000000 78"},
      {parent, "00 56 01000000 61 0000 03 01000000 01000000 62 0000 00"},
  };
  for (const auto& c : cases) {
    auto enc = encode_node(c.node, false);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, hex(c.hex)) << c.hex;
    auto dec = decode_node(*enc);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, c.node);
  }
}

TEST(NodeCodec, RoundTripsEveryContentKindPlainAndCompressed) {
  BinaryNode root{"message", {}, NodeChildren{}};
  root.attrs.set("to", "x@s.net");
  root.attrs.set("id", "ABC");
  root.attrs.set("type", "text");
  auto& cs = std::get<NodeChildren>(root.content);
  // These four differ only in content kind, all with nothing inside, so the kind byte alone has to
  // tell them apart.
  cs.push_back(BinaryNode{"t", {}, std::string()});
  cs.push_back(BinaryNode{"b", {}, base::Bytes{}});
  cs.push_back(BinaryNode{"c", {}, NodeChildren{}});
  cs.push_back(BinaryNode{"e", {}, EmptyContent{}});
  // Bytes that are not valid UTF-8, which Bytes content must carry unchanged; the text below has
  // two-byte and four-byte characters.
  cs.push_back(BinaryNode{"bin", {}, base::Bytes{0, 0xff, 0x80, 0xc0}});
  cs.push_back(BinaryNode{"u", {}, std::string("h\xc3\xa9llo \xf0\x9f\x98\x80")});
  for (bool compress : {false, true}) {
    auto enc = encode_node(root, compress);
    ASSERT_TRUE(enc.ok());
    // The first byte stays outside the compressed stream, as the decoder needs it to know whether
    // to inflate the rest.
    EXPECT_EQ((*enc)[0], compress ? 0x02 : 0x00);
    auto dec = decode_node(*enc);
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    EXPECT_EQ(*dec, root);
    // Empty text, empty bytes and no children stay distinct from Empty.
    const auto& dcs = std::get<NodeChildren>(dec->content);
    EXPECT_EQ(content_kind(dcs[0].content), ContentKind::Text);
    EXPECT_EQ(content_kind(dcs[1].content), ContentKind::Bytes);
    EXPECT_EQ(content_kind(dcs[2].content), ContentKind::Children);
    EXPECT_EQ(content_kind(dcs[3].content), ContentKind::Empty);
  }
}

// Each row breaks one rule of the layout. Lengths and counts are little-endian: 01004000 is
// 0x00400001, or 4194305, one more than the packet limit, and 01400000 is 0x4001, or 16385. That
// last row has no bytes after the count, so NodeCountExceeded shows that the count is refused
// before a child is read; otherwise the result would be UnexpectedEof.
TEST(NodeCodec, DecodeFailuresOfMalformedInput) {
  using K = CodecError::Kind;
  struct Case {
    const char* hex;
    K kind;
  } cases[] = {
      {"", K::UnexpectedEof},
      {"00", K::UnexpectedEof},
      {"00 56", K::UnexpectedEof},
      {"00 57 01000000 61 0000 00", K::UnexpectedEof},  // wrong marker
      {"00 56 01000000 61 0000 04", K::UnexpectedEof},  // unknown kind
      {"00 56 01000000 61 0000", K::UnexpectedEof},     // no kind byte
      {"00 56 01000000 61 00", K::UnexpectedEof},       // short attr count
      {"00 56 05000000 61", K::UnexpectedEof},          // tag longer than input
      {"00 56 01004000 61", K::UnexpectedEof},          // length above the limit
      {"00 56 01000000 61 0000 02 05000000 0102", K::UnexpectedEof},
      {"00 56 01000000 61 0000 03 02000000 01000000 62 0000 00", K::UnexpectedEof},
      {"00 56 01000000 ff 0000 00", K::InvalidUtf8},                              // tag
      {"00 56 01000000 61 0100 01000000 c0 00000000 00", K::InvalidUtf8},         // key
      {"00 56 01000000 61 0100 01000000 6b 03000000 eda080 00", K::InvalidUtf8},  // surrogate
      {"00 56 01000000 61 0000 01 02000000 c0af", K::InvalidUtf8},                // overlong text
      {"00 56 01000000 61 0000 03 01400000", K::NodeCountExceeded},               // 16385 children
  };
  for (const auto& c : cases) {
    auto r = decode_node(hex(c.hex));
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_EQ(r.error().kind, c.kind) << c.hex;
  }
}

// Only bit 0x02 of the flags byte selects inflation. 0x01 and 0xfd both leave it clear and are
// read as plain, while 0x03 has it set.
TEST(NodeCodec, DecodeIgnoresFlagBitsTrailingBytesAndInvalidUtf8InBytes) {
  BinaryNode a = leaf("a");
  for (const char* h : {"00 56 01000000 61 0000 00 deadbeef", "01 56 01000000 61 0000 00",
                        "fd 56 01000000 61 0000 00"}) {
    auto r = decode_node(hex(h));
    ASSERT_TRUE(r.ok()) << h;
    EXPECT_EQ(*r, a);
  }
  // The same two bytes, c0 af, are refused as Text in the test above; as Bytes they are not
  // checked.
  auto b = decode_node(hex("00 56 01000000 61 0000 02 02000000 c0af"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::get<base::Bytes>(b->content), (base::Bytes{0xc0, 0xaf}));
  // Bit 0x02 set with other bits, over a stream written by zlib itself,
  // followed by bytes after its end.
  base::Bytes stream = zlib_compress(hex("56 01000000 61 0000 00"));
  base::Bytes in{0x03};
  in.insert(in.end(), stream.begin(), stream.end());
  in.push_back(0x99);
  auto c = decode_node(in);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*c, a);
}

TEST(NodeCodec, RepeatedAttributeKeyKeepsTheLastValue) {
  // The keys arrive as b=1, a=2, b=3. Two attributes remain, and encoding them again writes a
  // count of 2 with "a" ahead of "b", so the output follows key order and not arrival order.
  auto r =
      decode_node(hex("00 56 01000000 61 0300 01000000 62 01000000 31 01000000 61 01000000 32"
                      " 01000000 62 01000000 33 00"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->attrs.size(), 2u);
  EXPECT_EQ(*r->attrs.find("a"), "2");
  EXPECT_EQ(*r->attrs.find("b"), "3");
  auto again = encode_node(*r, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again,
            hex("00 56 01000000 61 0200 01000000 61 01000000 32 01000000 62 01000000 33 00"));
}

// Depth counts the root as level 1, so a chain of 64 nodes passes and 65 fails. The encoder
// refuses to write 65 levels, which is why the decoder's input is put together by hand.
TEST(NodeCodec, DepthLimitBothWays) {
  auto ok = encode_node(chain(64), false);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(decode_node(*ok).ok());
  auto deep = encode_node(chain(65), false);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "Node depth exceeds maximum (64)");
  // Hand-build 65 levels on the wire: 64 "Children with one child" headers.
  base::Bytes wire{0x00, 0x56};
  // Each header is tag length 1, the tag "n", no attributes, kind 03 and a child count of 1.
  // Sixty-four of them and the closing leaf make 65 levels.
  for (int i = 0; i < 64; ++i) base::append(wire, hex("01000000 6e 0000 03 01000000"));
  base::append(wire, hex("01000000 6e 0000 00"));
  auto r = decode_node(wire);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CodecError::Kind::DepthExceeded);
}

// The limit is on the nodes of the whole tree, root included, and not only on one list. Each half
// is tried: the encoder by its message, the decoder by its error kind.
TEST(NodeCodec, NodeCountLimitBothWays) {
  auto ok = encode_node(wide(16384), false);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(decode_node(*ok).ok());
  auto over = encode_node(wide(16385), false);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "Node count exceeds maximum (16384)");
  // A child count within the list limit that pushes the total past it.
  BinaryNode two_level = leaf("r");
  NodeChildren mids;
  for (int i = 0; i < 2; ++i) mids.push_back(BinaryNode{"m", {}, NodeChildren(8192, leaf("c"))});
  two_level.content = std::move(mids);
  auto big = encode_node(two_level, false);
  EXPECT_FALSE(big.ok());  // 1 + 2 + 16384 nodes
  // Three nodes go from the second list: 1 + 2 + 8192 + 8189 = 16384, exactly the limit.
  std::get<NodeChildren>(std::get<NodeChildren>(two_level.content)[1].content).pop_back();
  std::get<NodeChildren>(std::get<NodeChildren>(two_level.content)[1].content).pop_back();
  std::get<NodeChildren>(std::get<NodeChildren>(two_level.content)[1].content).pop_back();
  auto fits = encode_node(two_level, false);
  ASSERT_TRUE(fits.ok());
  EXPECT_TRUE(decode_node(*fits).ok());
  // Lengthen the list by one node that is not there: the 16385th node is
  // refused before its missing bytes are noticed.
  base::Bytes pushed = *encode_node(wide(16384), false);
  // The offset skips flags and marker (2), tag length (4), tag (1), attribute count (2) and kind
  // (1), so the count starts at byte 10. It held 16383; with 16384 the total including the root is
  // 16385.
  base::put_u32_le(pushed.data() + 2 + 4 + 1 + 2 + 1, 16384);  // claims 16384 children
  auto r2 = decode_node(pushed);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind, CodecError::Kind::NodeCountExceeded);
}

// The encoder measures the payload without the flags byte, whereas the decoder measures its whole
// input. A payload of exactly MAX_PACKET_SIZE therefore encodes plain to one byte more, which the
// decoder refuses. Compressed, the same payload arrives as a short input and inflates to just the
// limit, so it passes.
TEST(NodeCodec, PacketSizeLimit) {
  // Payload = marker(1) + tag len(4) + tag(1) + attrs(2) + kind(1) + len(4) + bytes.
  const size_t overhead = 13;
  BinaryNode exact{"a", {}, base::Bytes(MAX_PACKET_SIZE - overhead, 0x41)};
  auto plain = encode_node(exact, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size(), MAX_PACKET_SIZE + 1);
  auto rejected = decode_node(*plain);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message(), "Packet exceeds maximum size (4194304 bytes)");
  auto packed = encode_node(exact, true);
  ASSERT_TRUE(packed.ok());
  auto back = decode_node(*packed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, exact);

  BinaryNode over{"a", {}, base::Bytes(MAX_PACKET_SIZE - overhead + 1, 0x41)};
  // Both modes must refuse. A run of one repeated byte would compress to very little, so this
  // shows that the limit applies to the size before compression.
  for (bool c : {false, true}) {
    auto r = encode_node(over, c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CodecError::Kind::PacketTooLarge);
  }
  // A small compressed input that inflates past the limit.
  base::Bytes bomb_payload(MAX_PACKET_SIZE + 1, 0);
  bomb_payload[0] = NODE_MARKER;
  base::Bytes bomb{0x02};
  base::append(bomb, zlib_compress(bomb_payload));
  // The input has to be far below the packet limit itself; otherwise the error could come from its
  // own length and not from the inflated size.
  ASSERT_LT(bomb.size(), 10000u);
  auto b = decode_node(bomb);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, CodecError::Kind::PacketTooLarge);
}

// Separates damaged streams from ones that merely end too soon. In the first row the low four bits
// of 01 do not name the deflate method, so the zlib header is bad. In the second the header is
// valid, but ff opens a block of the reserved type 3.
TEST(NodeCodec, CorruptAndIncompleteDeflateStreams) {
  base::Bytes good = *encode_node(BinaryNode{"a", {}, std::string(300, 'z')}, true);
  base::Bytes cut(good.begin(), good.begin() + good.size() / 2);
  // The flags byte and the two bytes of the zlib header, with no block after them.
  base::Bytes header_only(good.begin(), good.begin() + 3);
  base::Bytes bad_check = good;
  bad_check.back() ^= 0x01;  // Adler-32 mismatch
  struct Case {
    base::Bytes in;
    const char* message;
  } cases[] = {
      {hex("02 0102030405"), "Compression error: corrupt deflate stream"},
      {hex("02 789c ff"), "Compression error: corrupt deflate stream"},
      {bad_check, "Compression error: corrupt deflate stream"},
      {cut, "Compression error: incomplete deflate stream"},
      {header_only, "Compression error: incomplete deflate stream"},
      {hex("02"), "Compression error: incomplete deflate stream"},
  };
  for (const auto& c : cases) {
    auto r = decode_node(c.in);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A stream whose payload is empty or lacks the marker.
  base::Bytes empty{0x02};
  base::append(empty, zlib_compress({}));
  // This stream is complete and inflates to zero bytes, so the failure is the node's missing
  // marker and not a compression error.
  EXPECT_EQ(decode_node(empty).error().kind, CodecError::Kind::UnexpectedEof);
}

// The decode table above compares only kinds for these two errors, so their wording is pinned
// here.
TEST(NodeCodec, ErrorMessages) {
  EXPECT_EQ(CodecError::unexpected_eof().message(), "Unexpected EOF in binary node");
  EXPECT_EQ(CodecError::invalid_utf8().message(), "Invalid UTF-8 string in binary node");
}

// The accepted rows cover sequences of one to four bytes, up to f4 8f bf bf, which is U+10FFFF,
// the highest code point. The refused ones include a lead byte that is never valid (f5), a
// continuation byte with no lead (80), sequences cut short, and 28 where a continuation byte must
// stand.
TEST(Utf8, ValidatesWellFormedness) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii longer than eight", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\x80", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},
      {"abcdefgh\xc3", false},  // truncated after the fast path
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(reinterpret_cast<const uint8_t*>(c.s.data()), c.s.size()), c.ok) << c.s;
}

}  // namespace
}  // namespace vevod_engine
