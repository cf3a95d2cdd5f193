// The JSON text form of nodes:
//   {"tag":"iq","attrs":{"id":"1"},"content":{"type":"Children","value":[...]}}
// with content types "Empty" (no value), "Text" (string), "Bytes" (array of
// integers 0-255) and "Children" (array of nodes). Writing is compact with
// this fixed key order. Reading accepts any key order, skips unknown keys,
// takes [tag, attrs, content] for a node too, lets the last of repeated
// attribute keys win, and refuses missing or duplicate fields, unknown type
// names, trailing characters and nesting beyond 127 levels; its messages
// name the fault and its line and column.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vevod/binary_node.h"
#include "vevod/node_codec.h"

namespace vevod_engine {

void append_node_json(std::string& out, const BinaryNode& node);
std::string node_to_json(const BinaryNode& node);
std::string nodes_to_json(const std::vector<BinaryNode>& nodes);

// Decodes an encoded node straight into its JSON text, appended to `out`
// (same checks and errors as decode_node; on error `out` holds partial text).
CodecResult<void> append_decoded_node_json(base::ByteView data, std::string& out);

base::Result<BinaryNode, std::string> node_from_json(std::string_view text);
base::Result<std::vector<BinaryNode>, std::string> nodes_from_json(std::string_view text);

}  // namespace vevod_engine
