// Reading arbitrary text as node JSON (one node and a list): never crashes
// or reads outside the text, and whatever parses is written back to JSON
// that parses to the same node and is a fixed point of the writer. The
// one-pass JSON-to-wire encoder, whenever it takes a text, must produce the
// bytes of the reader followed by the tree encoder.
#include <cstdlib>
#include <string>

#include "vevod/node_codec.h"
#include "vevod/node_json.h"
#include "vevod/node_json_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vevod_engine;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto node = node_from_json(text);
  if (node.ok()) {
    std::string json = node_to_json(*node);
    auto again = node_from_json(json);
    if (!again.ok() || !(*again == *node) || node_to_json(*again) != json) abort();
  }
  base::Bytes fast;
  if (encode_node_json_fast(text, fast)) {
    if (!node.ok()) abort();
    auto full = encode_node(*node, false);
    if (!full.ok() || *full != fast) abort();
  }
  auto list = nodes_from_json(text);
  std::vector<base::Bytes> fast_list;
  if (encode_nodes_json_fast(text, fast_list)) {
    if (!list.ok() || list->size() != fast_list.size()) abort();
    for (size_t i = 0; i < fast_list.size(); ++i) {
      auto full = encode_node((*list)[i], false);
      if (!full.ok() || *full != fast_list[i]) abort();
    }
  }
  if (list.ok()) {
    std::string json = nodes_to_json(*list);
    auto again = nodes_from_json(json);
    if (!again.ok() || *again != *list) abort();
  }
  return 0;
}
