// Decoding arbitrary bytes as an encoded node: never crashes or reads
// outside the input; the tree, flat and JSON decoders agree on the result
// or the error; and whatever decodes re-encodes (plain and compressed) to
// bytes that decode to the same node.
#include <cstdlib>

#include "vevod/node_codec.h"
#include "vevod/node_codec_flat.h"
#include "vevod/node_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vevod_engine;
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
    if (!compress && enc->size() > MAX_PACKET_SIZE) continue;  // refused as input
    auto again = decode_node(*enc);
    if (!again.ok() || !(*again == *node)) abort();
  }
  return 0;
}
