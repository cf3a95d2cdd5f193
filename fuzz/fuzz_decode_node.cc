// Decoding arbitrary bytes as an encoded node: never crashes or reads
// outside the input; the tree, flat and JSON decoders agree on the result
// or the error; and whatever decodes re-encodes (plain and compressed) to
// bytes that decode to the same node, and to the same bytes through the
// encoder of the JavaScript reader's flat form (attributes given in reverse,
// with an earlier duplicate of a key). The same bytes read as a flat form
// of their own never make that encoder read outside it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vevod/node_codec.h"
#include "vevod/node_codec_flat.h"
#include "vevod/node_codec_flat_testing.h"
#include "vevod/node_json.h"

namespace {

using namespace vevod_engine;

// A tree as the JavaScript reader would flatten it (UTF-16 strings).
struct FlatFromTree {
  std::u16string text;
  std::vector<uint32_t> shape{1};
  std::vector<base::ByteView> bytes;

  void str(const std::string& s) {
    size_t before = text.size();
    flat_testing::append_utf16(text, s);
    shape.push_back(uint32_t(text.size() - before));
  }
  void node(const BinaryNode& n) {
    str(n.tag);
    std::vector<NodeAttrs::Entry> attrs(n.attrs.begin(), n.attrs.end());
    std::reverse(attrs.begin(), attrs.end());
    bool dup = !attrs.empty();
    shape.push_back(uint32_t(attrs.size() + (dup ? 1 : 0)));
    if (dup) {
      str(attrs.back().first);  // the smallest key, overridden by its later occurrence
      str("dup");
    }
    for (const auto& [k, v] : attrs) {
      str(k);
      str(v);
    }
    if (const auto* t = std::get_if<std::string>(&n.content)) {
      shape.push_back(1);
      str(*t);
    } else if (const auto* b = std::get_if<base::Bytes>(&n.content)) {
      shape.push_back(2);
      shape.push_back(uint32_t(bytes.size()));
      bytes.emplace_back(*b);
    } else if (const auto* cs = std::get_if<NodeChildren>(&n.content)) {
      shape.push_back(3);
      shape.push_back(uint32_t(cs->size()));
      for (const auto& c : *cs) node(c);
    } else {
      shape.push_back(0);
    }
  }
  FlatInput input() const {
    return FlatInput{text.data(), text.size(), shape.data(), shape.size(), bytes};
  }
};

// `data` as a flat form: small shape numbers from the first half, UTF-16
// units from the rest, in exactly sized copies.
void encode_raw_flat(const uint8_t* data, size_t size) {
  size_t ns = size / 8;
  std::vector<uint32_t> shape(ns);
  for (size_t i = 0; i < ns; ++i) shape[i] = data[i] % 8 == 7 ? data[i] * 1000u : data[i] % 8;
  size_t nt = (size - ns) / 2;
  std::vector<char16_t> text(nt);
  if (nt) std::memcpy(text.data(), data + ns, nt * 2);
  base::Bytes blob(data, data + size / 4);
  FlatInput in{text.data(), text.size(), shape.data(), shape.size(), {blob}};
  FlatEncoder enc(in);
  for (uint32_t i = 0; i < enc.roots() && i < 4; ++i) {
    auto r = enc.next(false);
    if (!r.ok()) break;
    if (r->size() <= MAX_PACKET_SIZE && !decode_node(*r).ok()) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  encode_raw_flat(data, size);
  // A copy of exactly `size` bytes, so ASan catches any read past the end.
  base::Bytes input(data, data + size);
  auto node = decode_node(input);
  FlatNodes flat;
  auto f = decode_node_flat(input, flat);
  std::string json;
  auto j = append_decoded_node_json(input, json);
  if (f.ok() != node.ok() || j.ok() != node.ok()) abort();
  if (!node.ok()) {
    if (!(f.error() == node.error()) || !(j.error() == node.error())) abort();
    return 0;
  }
  auto back = nodes_from_flat(flat);
  if (back.size() != 1 || !(back[0] == *node) || json != node_to_json(*node)) abort();
  for (bool compress : {false, true}) {
    auto enc = encode_node(*node, compress);
    if (!enc.ok()) {
      // Only the size limit can refuse a decoded tree (a compressed input
      // may inflate to a payload that is too large to send plain).
      if (enc.error().kind != CodecError::Kind::PacketTooLarge) abort();
      continue;
    }
    FlatFromTree ft;
    ft.node(*node);
    FlatInput in = ft.input();
    auto flat_enc = FlatEncoder(in).next(compress);
    if (!flat_enc.ok() || (!compress && *flat_enc != *enc)) abort();
    if (compress) {
      auto back_flat = decode_node(*flat_enc);
      if (!back_flat.ok() || !(*back_flat == *node)) abort();
    }
    if (!compress && enc->size() > MAX_PACKET_SIZE) continue;  // refused as input
    auto again = decode_node(*enc);
    if (!again.ok() || !(*again == *node)) abort();
  }
  return 0;
}
