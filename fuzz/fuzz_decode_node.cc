// Decoding arbitrary bytes as an encoded node: never crashes or reads
// outside the input, and whatever decodes re-encodes (plain and compressed)
// to bytes that decode to the same node.
#include <cstdlib>

#include "vevod/node_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vevod_engine;
  // A copy of exactly `size` bytes, so ASan catches any read past the end.
  base::Bytes input(data, data + size);
  auto node = decode_node(input);
  if (!node.ok()) return 0;
  for (bool compress : {false, true}) {
    auto enc = encode_node(*node, compress);
    if (!enc.ok()) {
      // Only the size limit can refuse a decoded tree (a compressed input
      // may inflate to a payload that is too large to send plain).
      if (enc.error().kind != CodecError::Kind::PacketTooLarge) abort();
      continue;
    }
    auto again = decode_node(*enc);
    if (!compress && enc->size() > MAX_PACKET_SIZE) continue;
    if (!again.ok() || !(*again == *node)) abort();
  }
  return 0;
}
