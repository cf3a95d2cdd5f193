// Value JSON reader on arbitrary text: never crashes; whatever reads writes
// back to a text that reads to the same written form.
#include <cstdlib>
#include <string_view>

#include "db/sql/value_json.h"

using namespace db_engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto values = values_from_json(text);
  if (values.ok()) {
    std::string once = values_to_json(*values);
    auto again = values_from_json(once);
    if (!again.ok() || values_to_json(*again) != once) abort();
  }
  auto value = value_from_json(text);
  if (value.ok()) {
    std::string once = value_to_json(*value);
    auto again = value_from_json(once);
    if (!again.ok() || value_to_json(*again) != once) abort();
    (void)debug_text(*value);
  }
  return 0;
}
