// AST JSON readers (expression, column definition, table constraint) on
// arbitrary text: never crash; whatever reads writes back to a text that
// reads to the same written form.
#include <cstdlib>
#include <string_view>

#include "db/sql/ast_json.h"

using namespace db_engine;

template <typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first.ok()) return;
  std::string once = write(*first);
  auto again = read(once);
  if (!again.ok() || write(*again) != once) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, expr_from_json, expr_to_json);
  round_trip(text, column_def_from_json, column_def_to_json);
  round_trip(text, table_constraint_from_json, table_constraint_to_json);
  return 0;
}
