// Tokenizer and parser on arbitrary text: never crash or exhaust the stack;
// every CREATE TABLE that parses survives a round trip through the stored
// JSON form of its columns and constraints unchanged.
#include <cstdlib>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "db/sql/ast_json.h"
#include "db/sql/eval.h"
#include "db/sql/parser.h"
#include "db/sql/tokenizer.h"

using namespace db_engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  auto tokens = tokenize(sql);
  (void)is_mutating(sql);
  if (!tokens.ok()) return 0;
  if (tokens->empty() || tokens->back().kind != TokenKind::Eof) abort();
  Parser parser(std::move(tokens).value());
  auto statements = parser.parse_statements();
  if (!statements.ok()) return 0;
  for (const auto& s : *statements) {
    const auto* ct = s.as<Statement::CreateTable>();
    if (!ct) continue;
    std::string cols, cons;
    base::JsonWriter wc(cols), wt(cons);
    write_column_defs_json(wc, ct->columns);
    write_table_constraints_json(wt, ct->constraints);
    auto rc = base::JsonReader::open(cols);
    auto rt = base::JsonReader::open(cons);
    if (!rc.ok() || !rt.ok()) abort();
    auto back_cols = read_column_defs_json(*rc);
    auto back_cons = read_table_constraints_json(*rt);
    if (!back_cols.ok() || !back_cons.ok()) abort();
    if (!(*back_cols == ct->columns) || !(*back_cons == ct->constraints)) abort();
  }
  return 0;
}
