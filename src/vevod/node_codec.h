// The binary node wire codec. An encoded node is a flags byte (0x02 marks
// zlib compression) followed by the payload: NODE_MARKER and the root node,
// each node being tag, attributes in key order and content, with
// little-endian length prefixes. Both directions enforce the size, depth
// and node-count limits below and fail with a CodecError, never partially.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "vevod/binary_node.h"
#include "vevod/codec_error.h"

namespace vevod_engine {

inline constexpr size_t MAX_PACKET_SIZE = 4194304;
inline constexpr unsigned MAX_NODE_DEPTH = 64;
inline constexpr unsigned MAX_NODE_COUNT = 16384;
inline constexpr uint8_t NODE_MARKER = 0x56;
inline constexpr uint8_t FLAG_COMPRESSED = 0x02;

template <typename T>
using CodecResult = base::Result<T, CodecError>;

// Encodes `node`; with `compress`, the payload becomes one zlib stream at
// level 1. The uncompressed payload may not exceed MAX_PACKET_SIZE.
CodecResult<base::Bytes> encode_node(const BinaryNode& node, bool compress);

// Decodes one node; bytes after the root node (or after the zlib stream)
// are ignored.
CodecResult<BinaryNode> decode_node(base::ByteView data);

// Inflates a zlib stream, producing at most MAX_PACKET_SIZE + 1 bytes;
// "corrupt deflate stream" / "incomplete deflate stream" on failure.
CodecResult<base::Bytes> inflate_payload(base::ByteView stream);
// Compresses `payload` into one zlib stream at level 1.
CodecResult<base::Bytes> deflate_payload(base::ByteView payload, uint8_t prefix_byte);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(const uint8_t* s, size_t n);

}  // namespace vevod_engine
