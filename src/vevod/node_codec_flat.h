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

// The other direction: nodes read from JavaScript objects. Strings are UTF-16
// code units (a lone surrogate is written as U+FFFD, as the runtime's own
// UTF-8 conversion does), lengths in `shape` count units of `text`, and
// shape[0] is the number of roots. Per node the shape is as for FlatNodes,
// except that Bytes content is 2 followed by an index into `bytes`, and
// kind 4 marks a non-empty children list below the depth limit that was not
// read (it encodes as a child one level too deep). Attributes may come in
// any order, with repeated keys; they are sorted by their UTF-8 bytes and
// the last of each key wins.
struct FlatInput {
  const char16_t* text = nullptr;
  size_t text_len = 0;
  const uint32_t* shape = nullptr;
  size_t shape_len = 0;
  std::vector<base::ByteView> bytes;
};

// Encodes the roots of a FlatInput one by one, with the checks, errors and
// output of encode_node. A shape that does not describe whole nodes fails
// with UnexpectedEof (it never reads outside the arrays).
class FlatEncoder {
 public:
  explicit FlatEncoder(const FlatInput& in) : in_(in) {}
  uint32_t roots() const { return in_.shape_len ? in_.shape[0] : 0; }
  CodecResult<base::Bytes> next(bool compress);

 private:
  struct Attr {
    std::string k, v;
  };
  bool take(uint32_t& v);
  bool take_str(std::string& out);
  void put(const void* p, size_t n);
  void put_u32(uint32_t v);
  CodecResult<void> node(unsigned depth);

  const FlatInput& in_;
  size_t p_ = 1;  // into shape
  size_t o_ = 0;  // into text
  unsigned count_ = 0;
  base::Bytes out_;
  uint64_t total_ = 0;  // bytes the payload would take, written or not
  std::vector<Attr> attrs_;  // scratch, reused across nodes
  std::string tag_, text_;   // scratch, reused across nodes
};

// The trees a FlatNodes describes (the reading a consumer does), for checks.
std::vector<BinaryNode> nodes_from_flat(const FlatNodes& flat);

}  // namespace vevod_engine
