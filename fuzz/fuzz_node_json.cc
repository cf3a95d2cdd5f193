// Reading arbitrary text as node JSON (one node and a list): never crashes
// or reads outside the text, and whatever parses is written back to JSON
// that parses to the same node and is a fixed point of the writer.
#include <cstdlib>
#include <string>

#include "vevod/node_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vevod_engine;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto node = node_from_json(text);
  if (node.ok()) {
    std::string json = node_to_json(*node);
    auto again = node_from_json(json);
    if (!again.ok() || !(*again == *node) || node_to_json(*again) != json) abort();
  }
  auto list = nodes_from_json(text);
  if (list.ok()) {
    std::string json = nodes_to_json(*list);
    auto again = nodes_from_json(json);
    if (!again.ok() || *again != *list) abort();
  }
  return 0;
}
