/*
 * Checks the expression evaluator by comparing strings: an SQL text is tokenized and parsed,
 * evaluated over a small fixed row or group, and rendered for comparison with the expected text.
 * Errors go through the same rendering with an "ERR " prefix, so one table can hold both values
 * and failures. The rendering names the value's kind, so Integer(1) and BigInt(1) count as
 * different results. Operator and LIKE cases skip the parser and call eval_binary and sql_like
 * directly.
 */
#include "db/sql/eval.h"

#include <gtest/gtest.h>

#include <cmath>

#include "db/sql/parser.h"
#include "db/sql/tokenizer.h"

namespace db_engine {
namespace {

// Turns SQL text into an Expr for the tests. EXPECT records a failure without stopping, and the
// text in the message tells which table entry was at fault.
Expr expr(std::string_view text) {
  auto toks = tokenize(text);
  EXPECT_TRUE(toks.ok()) << text;
  Parser p(std::move(toks).value());
  auto e = p.parse_expr();
  EXPECT_TRUE(e.ok()) << text << ": " << (e.ok() ? "" : e.error().to_string());
  // The function must return some Expr, so a parse failure yields a NULL literal and the test runs
  // on with the failure already recorded.
  return e.ok() ? std::move(e).value() : Expr::literal(Value::Null());
}

// Debug text of the result, or "ERR " + rendering of the error.
std::string run(const Expr& e, const RowView& row, std::span<const Value> params) {
  // Uses the RowView overload; the ColumnResolver overload has its own test below.
  auto r = eval_expr_qual(e, row, params);
  return r.ok() ? debug_text(*r) : "ERR " + r.error().to_string();
}

// Covers name lookup, parameters, NULL handling, type errors and evaluation order over one row. An
// expected error also shows which side ran: `zzz = 1 AND $9 = 1` has two faults, and the one
// reported is the left one.
TEST(Eval, ExpressionsOverARow) {
  // The three arrays are parallel: index 2 is column n in each, and it holds NULL. RowView only
  // keeps spans, so these arrays must outlive `rv`.
  const std::string qn[] = {"u.id", "u.name", "u.n"};
  const std::string names[] = {"id", "name", "n"};
  const Value row[] = {Value::Integer(1), Value::Text("x"), Value::Null()};
  // Parameters are numbered from 1, so $1 is the Text and $2 the BigInt. $3 is one past the end
  // and must give the missing-parameter error.
  const Value params[] = {Value::Text("a"), Value::BigInt(1)};
  RowView rv{qn, names, row};
  struct Case {
    std::string_view text;
    std::string_view result;
  } cases[] = {
      {"$1", "Text(\"a\")"},
      {"$3", "ERR Semantic error: Missing parameter $3"},
      {"u.id", "Integer(1)"},
      {"v.id", "Integer(1)"},  // an unknown qualifier falls back to the bare name
      {"name", "Text(\"x\")"},
      {"zzz", "ERR Not found: Column 'zzz' not found"},
      {"u.zzz", "ERR Not found: Column 'zzz' not found"},
      {"id = $2", "Boolean(true)"},  // Integer 1 = BigInt 1 through cmp_values
      {"id = 1 AND name = 'x'", "Boolean(true)"},
      {"id <> 1 OR name < 'y'", "Boolean(true)"},
      {"NULL = NULL", "Null"},
      {"NULL <> 1", "Null"},
      {"NULL AND false", "Null"},
      {"true OR NULL", "Null"},
      {"n = 1", "Null"},
      {"NULL LIKE 'a'", "Null"},
      {"NULL + 1", "Null"},
      {"NOT NULL", "Null"},
      {"NOT (1 = 1)", "Boolean(false)"},
      {"NOT 1", "ERR Type mismatch: NOT requires boolean"},
      {"NULL IS NULL", "Boolean(true)"},
      {"n IS NULL", "Boolean(true)"},
      {"1 IS NOT NULL", "Boolean(true)"},
      {"1 AND true", "ERR Type mismatch: AND requires booleans"},
      {"true OR 'a'", "ERR Type mismatch: OR requires booleans"},
      {"'a' LIKE 1", "ERR Type mismatch: LIKE requires TEXT"},
      {"'a' + 1", "ERR Type mismatch: Arithmetic requires numbers"},
      {"name LIKE 'x%'", "Boolean(true)"},
      {"name NOT LIKE 'x%'", "Boolean(false)"},
      {"5 BETWEEN 1 AND 5", "Boolean(true)"},
      {"1 BETWEEN 1 AND 5", "Boolean(true)"},
      {"6 NOT BETWEEN 1 AND 5", "Boolean(true)"},
      {"n BETWEEN 1 AND 5", "Boolean(false)"},  // NULL orders before numbers
      {"1 IN (id)", "Boolean(true)"},           // integer kinds compare numerically
      {"id IN (2, 3)", "Boolean(false)"},
      {"id NOT IN (2, 3)", "Boolean(true)"},
      {"NULL IN (NULL)", "Boolean(true)"},
      {"1 IN (NULL)", "Boolean(false)"},
      {"1 IN (1.0)", "Boolean(false)"},  // floats still need the same kind
      {"'x' IN ('y', name)", "Boolean(true)"},
      {"1 IN (1, zzz)", "Boolean(true)"},  // stops at the first match
      {"1 IN (zzz, 1)", "ERR Not found: Column 'zzz' not found"},
      {"count(*)", "Null"},
      {"now()", "Null"},
      {"zzz = 1 AND $9 = 1", "ERR Not found: Column 'zzz' not found"},  // left first
      {"1 = 1 OR zzz = 1", "ERR Not found: Column 'zzz' not found"},    // no short circuit
      {"(id + 1) * 2 = 4", "Boolean(true)"},
  };
  // EXPECT_EQ carries on after a mismatch, so a single run reports every failing entry, each
  // labelled with its text.
  for (const auto& c : cases) EXPECT_EQ(run(expr(c.text), rv, params), c.result) << c.text;
  // Without a row only parameters resolve.
  EXPECT_EQ(run(expr("$2 + 1"), RowView{}, params), "BigInt(2)");
  // An empty RowView has no names to match, so a column that resolved above is now reported as not
  // found.
  EXPECT_EQ(run(expr("id"), RowView{}, params), "ERR Not found: Column 'id' not found");
  // The entry point with separate name and value lists, and a condition.
  auto r = eval_expr_qual(expr("u.name"), qn, names, row, params);
  // ASSERT is needed here because the next line dereferences `r`, which holds no value when
  // evaluation failed.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Value::Text("x"));
  // `n = 1` evaluates to NULL, and a condition must turn that into false rather than an error.
  // Only the first element spells out std::pair; the loop deduces the element type from it and the
  // braced ones convert to it.
  for (auto [text, holds] : {std::pair{"id = 1", true}, {"id = 2", false}, {"n = 1", false}}) {
    auto c = eval_condition(expr(text), rv, params);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, holds) << text;
  }
}

// Exercises the callback form of row lookup: a qualified reference must reach `find` with its
// table still attached, and a nullptr answer must become the not-found error.
TEST(Eval, ResolverLookup) {
  // A resolver that answers every column with its own name as text.
  struct Echo : ColumnResolver {
    // `find` returns a pointer, so the answer needs storage that outlives the call, and `mutable`
    // lets the const method write it. Each call overwrites the previous answer.
    mutable Value last;
    const Value* find(const ColumnExpr& c) const override {
      if (c.name == "missing") return nullptr;
      // The table part is optional: `t.col` yields "t.col", while a bare `col` yields "col".
      last = Value::Text((c.table ? *c.table + "." : "") + c.name);
      return &last;
    }
  } echo;
  auto r = eval_expr_qual(expr("t.col"), echo, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Value::Text("t.col"));
  auto missing = eval_expr_qual(expr("missing = 1"), echo, {});
  ASSERT_FALSE(missing.ok());
  // `detail()` is the message without the category that `to_string()` puts in front, so no "Not
  // found: " is expected here.
  EXPECT_EQ(missing.error().detail(), "Column 'missing' not found");
}

// Operands are built as Values rather than parsed, so kinds such as Timestamp and Real can be
// mixed without a column to hold them.
TEST(Eval, Arithmetic) {
  const double inf = std::numeric_limits<double>::infinity();
  // The overflow operands sit right at the edge: INT64_MAX / 2 + 1 is 2^62, and doubling it gives
  // 2^63, one past the largest int64. INT64_MIN / -1 is the same 2^63. Integer division truncates
  // toward zero, so -7 / 2 is -3. A zero divisor is an error between integers but gives inf or NaN
  // once a Double takes part, and NULL / 0 is NULL. Timestamp works with integers but not with
  // doubles.
  struct Case {
    BinaryOp op;
    Value a, b;
    std::string result;
  } cases[] = {
      {BinaryOp::Add, Value::BigInt(INT64_MAX), Value::BigInt(1),
       "ERR Integer overflow: Integer arithmetic overflow"},
      {BinaryOp::Sub, Value::BigInt(INT64_MIN), Value::SmallInt(1),
       "ERR Integer overflow: Integer arithmetic overflow"},
      {BinaryOp::Mul, Value::BigInt(INT64_MAX / 2 + 1), Value::Integer(2),
       "ERR Integer overflow: Integer arithmetic overflow"},
      {BinaryOp::Div, Value::BigInt(INT64_MIN), Value::BigInt(-1),
       "ERR Integer overflow: Integer arithmetic overflow"},
      {BinaryOp::Mul, Value::BigInt(INT64_MIN), Value::BigInt(-1),
       "ERR Integer overflow: Integer arithmetic overflow"},
      {BinaryOp::Div, Value::BigInt(7), Value::BigInt(2), "BigInt(3)"},
      {BinaryOp::Div, Value::BigInt(-7), Value::BigInt(2), "BigInt(-3)"},
      {BinaryOp::Div, Value::BigInt(7), Value::BigInt(0), "ERR Semantic error: Division by zero"},
      {BinaryOp::Div, Value::Double(7.0), Value::BigInt(0), "Double(inf)"},
      {BinaryOp::Div, Value::Double(0.0), Value::BigInt(0), "Double(NaN)"},
      {BinaryOp::Add, Value::BigInt(1), Value::Double(2.5), "Double(3.5)"},
      {BinaryOp::Add, Value::Integer(2), Value::Integer(3), "BigInt(5)"},
      {BinaryOp::Sub, Value::Timestamp(10), Value::SmallInt(3), "BigInt(7)"},
      {BinaryOp::Mul, Value::Real(1.5f), Value::SmallInt(2), "Double(3.0)"},
      {BinaryOp::Add, Value::Double(inf), Value::Double(-inf), "Double(NaN)"},
      {BinaryOp::Add, Value::Timestamp(1), Value::Double(1.0),
       "ERR Type mismatch: Arithmetic requires numbers"},
      {BinaryOp::Add, Value::Boolean(true), Value::BigInt(1),
       "ERR Type mismatch: Arithmetic requires numbers"},
      {BinaryOp::Sub, Value::Date("d"), Value::BigInt(1),
       "ERR Type mismatch: Arithmetic requires numbers"},
      {BinaryOp::Div, Value::Null(), Value::BigInt(0), "Null"},
      {BinaryOp::Lte, Value::BigInt(2), Value::Double(2.0), "Boolean(true)"},
      {BinaryOp::Gt, Value::Text("b"), Value::Text("a"), "Boolean(true)"},
      {BinaryOp::Gte, Value::Text("a"), Value::Text("b"), "Boolean(false)"},
  };
  for (auto& c : cases) {
    // The operands are not visible in the expected text, so they are rendered here to label a
    // failure.
    std::string what =
        debug_text(c.a) + " " + std::string(binary_op_name(c.op)) + " " + debug_text(c.b);
    auto r = eval_binary(c.op, c.a, c.b);
    EXPECT_EQ(r.ok() ? debug_text(*r) : "ERR " + r.error().to_string(), c.result) << what;
  }
}

// A pattern must cover the whole text, so "ab" does not match "abc", and `%` may match nothing, so
// "a%%c" matches "ac". The escaped bytes are UTF-8: \xC3\xA9 is one character, which `_` matches
// once and `__` does not match. In the last case seven a's match literally and the `%` runs absorb
// the rest before the closing b.
TEST(Eval, Like) {
  struct Case {
    std::string_view text, pattern;
    bool match;
  } cases[] = {
      {"abc", "a%", true},
      {"abc", "_b_", true},
      {"abc", "%", true},
      {"", "%", true},
      {"abc", "A%", false},
      {"abc", "ab", false},
      {"", "_", false},
      {"a%c", "a%c", true},
      {"abc", "a%c", true},
      {"ac", "a%%c", true},
      {"abc", "%b%", true},
      {"abc", "%d%", false},
      {"abc", "abc_", false},
      {"", "", true},
      {"a", "", false},
      {"caf\xC3\xA9", "caf_", true},  // one character, two bytes
      {"\xC3\xA9t\xC3\xA9", "_t_", true},
      {"\xC3\xA9", "__", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "%a%a%a%a%a%a%a%b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sql_like(c.text, c.pattern), c.match) << c.text << " LIKE " << c.pattern;
}

// Each expression runs over a three-row group and over an empty one; the later groups cover
// overflow, ties, mixed kinds and skipped values.
TEST(Eval, Aggregates) {
  const std::string names[] = {"x", "f"};
  // Column x holds 1, NULL and 3: COUNT is 3, SUM is 4 and AVG is 4 / 2 = 2.0, because the NULL
  // row is not in the divisor. The fractions in f are exact in binary, so 0.75 and 0.375 print
  // without rounding noise.
  std::vector<Row> group = {{Value::Integer(1), Value::Double(0.5)},
                            {Value::Null(), Value::Null()},
                            {Value::BigInt(3), Value::Real(0.25f)}};
  // The typed span parameter selects the overload that takes Rows and lets `{}` stand for an empty
  // group.
  auto agg = [&](std::string_view text, std::span<const Row> g) {
    auto r = eval_agg_expr(expr(text), names, names, g, {});
    return r.ok() ? debug_text(*r) : "ERR " + r.error().to_string();
  };
  // On an empty group SUM gives 0 while MIN, MAX and AVG give NULL. `MIN(zzz)` is NULL there
  // because no row causes its argument to be evaluated, yet `SUM()` fails either way, as the
  // argument count does not depend on rows.
  struct Case {
    std::string_view text;
    std::string_view over_group, over_empty;
  } cases[] = {
      {"COUNT(*)", "BigInt(3)", "BigInt(0)"},
      {"count(x)", "BigInt(3)", "BigInt(0)"},
      {"SUM(x)", "BigInt(4)", "BigInt(0)"},
      {"MIN(x)", "Integer(1)", "Null"},
      {"MAX(x)", "BigInt(3)", "Null"},
      {"COUNT(*) + 1", "BigInt(4)", "BigInt(1)"},
      {"MAX(x) - MIN(x)", "BigInt(2)", "Null"},
      {"AVG(x)", "Double(2.0)", "Null"},
      {"SUM(f)", "Double(0.75)", "BigInt(0)"},
      {"SUM(x) + SUM(f)", "Double(4.75)", "BigInt(0)"},
      {"AVG(f)", "Double(0.375)", "Null"},
      {"x", "Integer(1)", "ERR Not found: Column 'x' not found"},
      {"SUM()", "ERR SQL syntax error: SUM requires 1 arg",
       "ERR SQL syntax error: SUM requires 1 arg"},
      {"MAX()", "ERR SQL syntax error: MIN/MAX requires 1 arg",
       "ERR SQL syntax error: MIN/MAX requires 1 arg"},
      {"MIN(zzz)", "ERR Not found: Column 'zzz' not found", "Null"},
      {"NOT COUNT(*) = 3", "Null", "Null"},  // aggregates only at the root or under Binary
      {"now()", "Null", "Null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agg(c.text, group), c.over_group) << c.text;
    EXPECT_EQ(agg(c.text, {}), c.over_empty) << c.text << " (empty group)";
  }
  // SUM overflows; MIN/MAX keep the first of equal values and compare across kinds.
  std::vector<Row> big = {{Value::BigInt(INT64_MAX), Value::Null()},
                          {Value::BigInt(1), Value::Null()}};
  EXPECT_EQ(agg("SUM(x)", big), "ERR Integer overflow: SUM overflow");
  // The same rows that overflow SUM have a mean, since AVG works in doubles: INT64_MAX rounds to
  // 2^63, adding 1 does not change it, and half of that is 2^62.
  EXPECT_EQ(agg("AVG(x)", big), "Double(4.611686018427388e18)");
  std::vector<Row> ties = {{Value::Integer(2), Value::Null()},
                           {Value::BigInt(2), Value::Null()},
                           {Value::Text("t"), Value::Null()},
                           {Value::Double(1.5), Value::Null()}};
  // Numbers compare by value whatever their kind, so 1.5 is below both 2s, and Text orders after
  // numbers, so "t" is the maximum.
  EXPECT_EQ(agg("MIN(x)", ties), "Double(1.5)");
  EXPECT_EQ(agg("MAX(x)", ties), "Text(\"t\")");
  std::vector<Row> equal = {{Value::Integer(2), Value::Null()}, {Value::BigInt(2), Value::Null()}};
  // The two 2s compare equal, so only the kind in the result shows that the first row was kept.
  EXPECT_EQ(agg("MIN(x)", equal), "Integer(2)");
  EXPECT_EQ(agg("MAX(x)", equal), "Integer(2)");
  // Non-numeric values are skipped by SUM and AVG.
  std::vector<Row> mixed = {{Value::Text("a"), Value::Null()}, {Value::BigInt(4), Value::Null()}};
  EXPECT_EQ(agg("SUM(x)", mixed), "BigInt(4)");
  // The Text row is left out of the divisor too: 4 / 1, not 4 / 2.
  EXPECT_EQ(agg("AVG(x)", mixed), "Double(4.0)");
  EXPECT_TRUE(is_agg("AVG"));
  EXPECT_FALSE(is_agg("avg"));
  EXPECT_FALSE(is_agg("NOW"));
}

// Covers output labels and the decision whether an SQL text goes to the log.
TEST(Eval, LabelsAndLogging) {
  EXPECT_EQ(expr_label(expr("u.name")), "name");
  EXPECT_EQ(expr_label(expr("count(*)")), "count");
  EXPECT_EQ(expr_label(expr("Sum(x)")), "sum");
  EXPECT_EQ(expr_label(expr("1 + 1")), "expr");
  EXPECT_EQ(expr_label(expr("$1")), "expr");
  // Every doubtful text expects true. An empty text or a lone ";" holds no statement, so it is not
  // a pure SELECT. `SELECT a FROM t DELETE FROM t` counts as two statements, because the parser
  // does not require a semicolon between them, and the DELETE decides.
  struct Case {
    std::string_view sql;
    bool mutating;
  } cases[] = {
      {"select 1 from t", false},
      {"  \n\t SELECT * FROM t", false},
      {"-- read it\nSELECT * FROM t", false},
      {"SELECT * FROM t; SELECT a FROM u;", false},
      {"INSERT INTO t VALUES (1)", true},
      {"", true},
      {";", true},
      {"SELECT * FROM t; INSERT INTO t VALUES (1)", true},  // the later change is logged
      {"SELECT a FROM t DELETE FROM t", true},
      {"BEGIN", true},
      {"CREATE TABLE t (a INT)", true},
      {"WITH x AS (SELECT 1) SELECT 2", true},
      {"SELECT 'unterminated", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mutating(c.sql), c.mutating) << c.sql;
}

}  // namespace
}  // namespace db_engine
