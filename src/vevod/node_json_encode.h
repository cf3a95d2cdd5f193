// Encoding node JSON straight to wire bytes in one pass, for texts in the
// writer's own shape: keys "tag", "attrs", "content" in that order and
// "type" before "value", strings without escapes, byte values as plain
// integers, nodes nested at most 42 levels, whitespace anywhere between
// tokens. Attributes may come in any order and repeat (sorted by their
// bytes, the last of a key wins), as the reader allows.
//
// Each function returns false, leaving `out` unspecified, whenever the text
// is anything else or would fail in any way (a syntax fault, invalid UTF-8,
// a limit of the codec); the caller then takes the full reader and the tree
// encoder, which give the exact error. When they return true, `out` holds
// what node_from_json followed by encode_node(..., false) would produce
// (for a batch, one item per node of the array): the flags byte 0x00 and
// the payload.
#pragma once

#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vevod_engine {

bool encode_node_json_fast(std::string_view text, base::Bytes& out);
bool encode_nodes_json_fast(std::string_view text, std::vector<base::Bytes>& out);

}  // namespace vevod_engine
