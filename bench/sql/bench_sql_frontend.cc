// SQL front end costs: tokenize + parse of each statement the session store
// sends, and evaluation of its two-equality WHERE clause over a row.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "db/sql/eval.h"
#include "db/sql/parser.h"
#include "db/sql/planner.h"
#include "db/sql/tokenizer.h"
#include "session/session_sql.h"

namespace {

using namespace db_engine;
namespace store = session_engine::sql;

// The statements the store sends most, with kNames' labels.
constexpr std::string_view kStatements[] = {
    store::kInsertSignal,   store::kSelectSignal,  store::kDeleteSignal, store::kInsertAccount,
    store::kSelectAccounts, store::kInsertDevice,  store::kDeleteDevice, store::kInsertPrekey,
    store::kDeletePrekey,   store::kDeleteAccount, store::kBegin,        store::kCommit};

// Parallel to kStatements: entry i labels statement i, so both arrays must change together and
// keep the same order and length. The registered range comes from kStatements alone, so a label
// left out here would be read past the end.
const char* const kNames[] = {"insert_signal",  "select_signal",   "delete_signal",
                              "insert_account", "select_accounts", "insert_device",
                              "delete_device",  "insert_prekey",   "delete_prekey",
                              "delete_account", "begin",           "commit"};

void BM_TokenizeParse(benchmark::State& state) {
  std::string_view sql = kStatements[state.range(0)];
  // The benchmark's name carries only the index; the label tells which statement ran, as
  // BM_TokenizeParse/2 shows delete_signal.
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    auto r = parse_sql(sql);
    benchmark::DoNotOptimize(r);
  }
}
// DenseRange includes both ends, hence the - 1: twelve statements give the arguments 0 to 11.
BENCHMARK(BM_TokenizeParse)->DenseRange(0, std::size(kStatements) - 1);

void BM_TokenizeOnly(benchmark::State& state) {
  for (auto _ : state) {
    // Same text as BM_TokenizeParse/0, so the gap between the two times is roughly the parser's
    // share.
    auto r = tokenize(store::kInsertSignal);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel("insert_signal");
}
BENCHMARK(BM_TokenizeOnly);

void BM_TokenizeParseSchema(benchmark::State& state) {
  for (auto _ : state) {
    auto r = parse_sql(store::kSchema);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TokenizeParseSchema);

// The signal_sessions row the session store reads back, with realistic ids
// (longer than the small-string buffer, so a copy would allocate).
struct SignalRow {
  std::vector<std::string> names = {"account_id", "peer_id", "encrypted_session", "version",
                                    "updated_at"};
  std::vector<Value> row = {
      Value::Text("account-0000000000000001"), Value::Text("4915112345678.0@s.example.net"),
      Value::Blob(base::Bytes(120, 7)), Value::Integer(3), Value::BigInt(1700000000000)};
  // The same texts as the first two values of row, so the lookup is for this row's own key and the
  // comparisons run over full-length equal strings.
  std::vector<Value> params = {Value::Text("account-0000000000000001"),
                               Value::Text("4915112345678.0@s.example.net")};
  // Parsed once per fixture and copied out, because the parse result dies when the lambda returns.
  // It relies on kSelectSignal parsing to a SELECT with a WHERE as its first statement.
  Expr where = [] {
    auto r = parse_sql(store::kSelectSignal);
    return *(*r)[0].as<Statement::Select>()->where_clause;
  }();
};

void BM_EvalWhereTwoEqualities(benchmark::State& state) {
  // Built before the loop, so parsing the WHERE clause is not part of the time.
  SignalRow s;
  RowView rv{s.names, s.names, s.row};
  for (auto _ : state) {
    auto r = eval_condition(s.where, rv, s.params);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EvalWhereTwoEqualities);

void BM_EvalWhereValue(benchmark::State& state) {
  SignalRow s;
  RowView rv{s.names, s.names, s.row};
  for (auto _ : state) {
    // Same expression, row and parameters as BM_EvalWhereTwoEqualities; only the evaluator's entry
    // point differs, so the two times compare directly.
    auto r = eval_expr_qual(s.where, rv, s.params);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EvalWhereValue);

void BM_PlanScan(benchmark::State& state) {
  SignalRow s;
  // The one index offered to the planner, on account_id alone. No table or database is opened: the
  // plan is made from the name, the expression and this list.
  std::vector<IndexInfo> idx = {{"idx_signal_account", "signal_sessions", {"account_id"}}};
  for (auto _ : state) {
    auto p = plan_scan("signal_sessions", &s.where, idx);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PlanScan);

}  // namespace

BENCHMARK_MAIN();
