/*
 * Parses real SQL to get each WHERE clause, then compares the planner's whole answer with the
 * expected one. The first test goes through plan_scan with a table of clauses and index lists; the
 * second calls collect_eq_predicates directly to check which pairs come out and in what order.
 */
#include "db/sql/planner.h"

#include <gtest/gtest.h>

#include "db/sql/parser.h"

namespace db_engine {
namespace {

// Builds a one-table SELECT around the condition and returns its parsed WHERE clause. An empty
// condition leaves WHERE out, which gives the planner no clause at all. A parse failure is
// reported with the SQL and returned as nullopt, so the first statement is read only from a
// successful result.
std::optional<Expr> where_of(std::string_view where) {
  std::string sql = "SELECT * FROM t";
  if (!where.empty()) sql += " WHERE " + std::string(where);
  auto r = parse_sql(sql);
  EXPECT_TRUE(r.ok()) << sql;
  if (!r.ok()) return std::nullopt;
  return (*r)[0].as<Statement::Select>()->where_clause;
}

TEST(Planner, ChoosesAFullyPinnedIndex) {
  const std::vector<IndexInfo> single = {{"idx_acc", "t", {"account_id"}}};
  const std::vector<IndexInfo> pair = {{"idx_pair", "t", {"account_id", "collection"}}};
  // An index of another table and one without columns stand ahead of the usable ones. Without the
  // empty-columns test in the planner, "empty" would win, since 0 keys match 0 columns.
  const std::vector<IndexInfo> both = {{"other_table", "u", {"account_id"}},
                                       {"empty", "t", {}},
                                       {"idx_pair", "t", {"account_id", "collection"}},
                                       {"idx_acc", "t", {"account_id"}}};
  const Expr p1 = Expr::param(1), p2 = Expr::param(2);
  struct Case {
    std::string_view where;
    // Points at one of the vectors above, which outlive the table.
    const std::vector<IndexInfo>* indexes;
    std::optional<IndexScan> plan;
  } cases[] = {
      {"account_id = $1", &single, IndexScan{"idx_acc", {p1}}},
      {"$1 = account_id", &single, IndexScan{"idx_acc", {p1}}},
      {"account_id = $1 AND collection = $2", &pair, IndexScan{"idx_pair", {p1, p2}}},
      {"collection = $2 AND account_id = $1", &pair, IndexScan{"idx_pair", {p1, p2}}},
      {"account_id = $1", &pair, std::nullopt},  // a prefix is never used
      {"account_id = $1 OR account_id = $2", &single, std::nullopt},
      {"NOT account_id = $1", &single, std::nullopt},
      {"account_id > 5", &single, std::nullopt},
      {"account_id = b", &single, std::nullopt},
      {"account_id = 1 + 1", &single, std::nullopt},
      {"(account_id = $1 AND x > 2) AND y = 3", &single, IndexScan{"idx_acc", {p1}}},
      {"x > 2 AND account_id = $1", &single, IndexScan{"idx_acc", {p1}}},
      {"u.account_id = 'x'", &single, IndexScan{"idx_acc", {Expr::literal(Value::Text("x"))}}},
      {"account_id = 'a' AND account_id = 'b'", &single,
       IndexScan{"idx_acc", {Expr::literal(Value::Text("a"))}}},
      {"", &single, std::nullopt},
      // First qualifying index in list order wins; other tables and empty indexes are skipped.
      {"collection = $2 AND account_id = $1", &both, IndexScan{"idx_pair", {p1, p2}}},
      {"account_id = $1", &both, IndexScan{"idx_acc", {p1}}},
  };
  for (const auto& c : cases) {
    auto where = where_of(c.where);
    EXPECT_EQ(plan_scan("t", where, *c.indexes), c.plan) << c.where;
  }
  auto where = where_of("account_id = $1");
  EXPECT_EQ(plan_scan("t", where, std::vector<IndexInfo>{}), std::nullopt);
  EXPECT_EQ(plan_scan("T", where, single), std::nullopt);  // table names are case-sensitive
  // The pointer list selects the overload that dereferences each entry, and &*where passes the
  // clause as a plain pointer, which needs where to hold a value.
  std::vector<const IndexInfo*> ptrs = {&single[0]};
  EXPECT_EQ(plan_scan("t", &*where, std::span<const IndexInfo* const>(ptrs)),
            (IndexScan{"idx_acc", {p1}}));
}

TEST(Planner, CollectsInTextOrder) {
  // Four of the six conditions qualify: d = e has a column on both sides and f < 1 is no equality.
  // 3 = c covers the reversed form, and the parentheses put an AND on the right side of another.
  auto where = where_of("a = 1 AND (b = $2 AND 3 = c) AND d = e AND f < 1 AND g = $7");
  std::vector<EqPredicate> preds;
  collect_eq_predicates(*where, preds);
  // A wrong count stops the test here, because the lines below would index past the end of a
  // shorter list.
  ASSERT_EQ(preds.size(), 4u);
  EXPECT_EQ(preds[0], (EqPredicate{"a", Expr::literal(Value::BigInt(1))}));
  EXPECT_EQ(preds[1], (EqPredicate{"b", Expr::param(2)}));
  EXPECT_EQ(preds[2], (EqPredicate{"c", Expr::literal(Value::BigInt(3))}));
  EXPECT_EQ(preds[3], (EqPredicate{"g", Expr::param(7)}));
}

}  // namespace
}  // namespace db_engine
