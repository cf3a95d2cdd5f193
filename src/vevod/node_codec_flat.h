// Decoding straight into a flat form that a consumer can turn into objects
// without touching the tree: all strings concatenated as UTF-16 code units
// (kept as Latin-1 bytes while everything is ASCII), the structure as a list
// of numbers, and the bytes contents concatenated. Per node, `shape` holds:
//   tag length, attribute count, (key length, value length) per attribute
//   in key order, content kind, then for Text its length, for Bytes its
//   offset and length in `blob`, for Children the count followed by the
//   children.
// Lengths count UTF-16 code units of `strings`. The checks and errors are
// exactly those of decode_node.
#pragma once

#include <string>
#include <vector>

#include "vevod/node_codec.h"

namespace vevod_engine {

struct FlatNodes {
  bool wide = false;       // strings are in utf16 (else in latin1, all ASCII)
  std::string latin1;
  std::u16string utf16;
  std::vector<uint32_t> shape;
  base::Bytes blob;
  bool has_bytes = false;  // some node has Bytes content (possibly empty)
  uint32_t roots = 0;

  void clear();
};

// Appends the decoded root of `data` to `out`; on error `out` is left with
// partial content and must be cleared before reuse.
CodecResult<void> decode_node_flat(base::ByteView data, FlatNodes& out);

// The trees a FlatNodes describes (the reading a consumer does), for checks.
std::vector<BinaryNode> nodes_from_flat(const FlatNodes& flat);

}  // namespace vevod_engine
