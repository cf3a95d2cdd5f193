/*
 * Checks the JSON form of schema trees from both sides. Most trees come from parse_sql, are
 * written out, and are then compared with exact text or read back and compared as trees, so a
 * parser change can fail these tests too. Hand-written JSON fixes what the reader takes and
 * refuses. The last two tests tie expr_json_depth and the depth limit on CHECK to the nesting the
 * writer really produces and to the JSON reader's own recursion limit.
 */
#include "db/sql/ast_json.h"

#include <gtest/gtest.h>

#include "db/sql/parser.h"
#include "db/sql/stored_depth.h"

namespace db_engine {
namespace {

// The first statement of the text must be a CREATE TABLE, because its pointer is dereferenced
// directly. A parse error is recorded as a non-fatal failure and gives an empty table, so tests
// that index into the columns assert their number first.
Statement::CreateTable create_table(std::string_view sql) {
  auto r = parse_sql(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().to_string());
  if (!r.ok()) return {};
  return *(*r)[0].as<Statement::CreateTable>();
}

// Writes the constraints as a bare array without the column's name and type, so an expected text
// shows only the constraints.
std::string constraints_json(const ColumnDef& c) {
  std::string s;
  base::JsonWriter w(s);
  w.begin_array();
  for (const auto& cc : c.constraints) write_column_constraint_json(w, cc);
  w.end_array();
  return s;
}

TEST(AstJson, WrittenForms) {
  // The parser sorts columns and table constraints into two lists, each in text order: this
  // statement gives 7 columns and 4 table constraints, and the indexes below rely on that.
  auto t = create_table(
      "CREATE TABLE t (id TEXT PRIMARY KEY, created_at BIGINT NOT NULL DEFAULT 0, owner TEXT "
      "REFERENCES accounts (id), qty INT CHECK (qty > 0), x INT CHECK (x IS NOT NULL), y INT CHECK "
      "(y NOT IN (1, 2)), u INT UNIQUE DEFAULT NULL, PRIMARY KEY (account_id, peer_id), FOREIGN "
      "KEY "
      "(a) REFERENCES p (b), UNIQUE (c), CHECK (z NOT BETWEEN 1 AND count(*)))");
  ASSERT_EQ(t.columns.size(), 7u);
  EXPECT_EQ(column_def_to_json(t.columns[0]),
            "{\"name\":\"id\",\"data_type\":\"Text\",\"constraints\":[\"PrimaryKey\"]}");
  EXPECT_EQ(constraints_json(t.columns[1]), "[\"NotNull\",{\"Default\":{\"BigInt\":0}}]");
  EXPECT_EQ(constraints_json(t.columns[2]),
            "[{\"References\":{\"table\":\"accounts\",\"column\":\"id\"}}]");
  // The literal 0 is a BigInt although the column is INT: the kind follows from how the number is
  // spelled, not from the column.
  EXPECT_EQ(constraints_json(t.columns[3]),
            "[{\"Check\":{\"Binary\":{\"left\":{\"Column\":{\"table\":null,\"name\":\"qty\"}},"
            "\"op\":\"Gt\",\"right\":{\"Literal\":{\"BigInt\":0}}}}}]");
  // IS NOT NULL has no node of its own; it is IsNull with negated set. NOT IN and NOT BETWEEN
  // below work the same way.
  EXPECT_EQ(constraints_json(t.columns[4]),
            "[{\"Check\":{\"IsNull\":{\"expr\":{\"Column\":{\"table\":null,\"name\":\"x\"}},"
            "\"negated\":true}}}]");
  EXPECT_EQ(
      constraints_json(t.columns[5]),
      "[{\"Check\":{\"InList\":{\"expr\":{\"Column\":{\"table\":null,\"name\":\"y\"}},"
      "\"list\":[{\"Literal\":{\"BigInt\":1}},{\"Literal\":{\"BigInt\":2}}],\"negated\":true}}}]");
  // The NULL value carries no payload and is written as the bare string "Null", where the other
  // values here are one-member objects.
  EXPECT_EQ(constraints_json(t.columns[6]), "[\"Unique\",{\"Default\":\"Null\"}]");
  ASSERT_EQ(t.constraints.size(), 4u);
  EXPECT_EQ(table_constraint_to_json(t.constraints[0]),
            "{\"PrimaryKey\":[\"account_id\",\"peer_id\"]}");
  EXPECT_EQ(table_constraint_to_json(t.constraints[1]),
            "{\"ForeignKey\":{\"columns\":[\"a\"],\"ref_table\":\"p\",\"ref_columns\":[\"b\"]}}");
  EXPECT_EQ(table_constraint_to_json(t.constraints[2]), "{\"Unique\":[\"c\"]}");
  // The star of count(*) is stored as an ordinary argument, a Text literal "*", and the function
  // name is stored in upper case.
  EXPECT_EQ(table_constraint_to_json(t.constraints[3]),
            "{\"Check\":{\"Between\":{\"expr\":{\"Column\":{\"table\":null,\"name\":\"z\"}},"
            "\"low\":{\"Literal\":{\"BigInt\":1}},\"high\":{\"Function\":{\"name\":\"COUNT\","
            "\"args\":[{\"Literal\":{\"Text\":\"*\"}}]}},\"negated\":true}}}");
  EXPECT_EQ(expr_to_json(Expr::unary_not(Expr::param(3))), "{\"UnaryNot\":{\"Param\":3}}");
  EXPECT_EQ(expr_to_json(Expr::column("c", "t")), "{\"Column\":{\"table\":\"t\",\"name\":\"c\"}}");
}

TEST(AstJson, RoundTripKeepsExactTrees) {
  // The CHECK mixes precedence levels, explicit grouping, both parameter spellings, signed
  // numbers, an empty argument list and a star argument, so a lost grouping or a changed literal
  // kind shows up as an unequal tree.
  auto t = create_table(
      "CREATE TABLE t (a INT CHECK ((a + 1) * 2 - -3 / 4 >= 0 AND NOT (a < 5 OR a LIKE 'x%') AND "
      "t.a IN ($1, ?, NULL, TRUE) AND a BETWEEN 1.5 AND X'00ff' AND a IS NULL AND f() = g(1, *)),"
      " b DOUBLE DEFAULT -1.5, c TEXT DEFAULT 'it''s', d BLOB DEFAULT X'0102', e BOOLEAN DEFAULT "
      "FALSE, CHECK (a <> b))");
  for (const auto& c : t.columns) {
    auto back = column_def_from_json(column_def_to_json(c));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c) << column_def_to_json(c);
  }
  for (const auto& c : t.constraints) {
    auto back = table_constraint_from_json(table_constraint_to_json(c));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
  }
  // Whole lists, as a table object holds them.
  std::string cols, cons;
  base::JsonWriter wc(cols), wt(cons);
  write_column_defs_json(wc, t.columns);
  write_table_constraints_json(wt, t.constraints);
  auto rc = base::JsonReader::open(cols);
  auto rt = base::JsonReader::open(cons);
  ASSERT_TRUE(rc.ok() && rt.ok());
  auto back_cols = read_column_defs_json(*rc);
  auto back_cons = read_table_constraints_json(*rt);
  ASSERT_TRUE(back_cols.ok() && back_cons.ok());
  EXPECT_EQ(*back_cols, t.columns);
  EXPECT_EQ(*back_cons, t.constraints);
  // A DEFAULT keeps its kind: BigInt stays BigInt.
  auto d = column_def_from_json(
      "{\"name\":\"n\",\"data_type\":\"Integer\",\"constraints\":[{\"Default\":{\"BigInt\":5}}]}");
  ASSERT_TRUE(d.ok());
  // The column is Integer while the default is BigInt, so the reader must not convert the value to
  // the column's type.
  EXPECT_EQ(std::get<ColumnConstraint::Default>(d->constraints[0].v).value, Value::BigInt(5));
}

TEST(AstJson, ReadingRules) {
  auto col = expr_from_json("{\"Column\":{\"name\":\"qty\"}}");
  ASSERT_TRUE(col.ok()) << col.error();
  // A missing table gives the same tree as an unqualified reference.
  EXPECT_EQ(*col, Expr::column("qty"));
  // Unknown members of field objects and of ColumnDef are skipped.
  auto extra = expr_from_json("{\"Column\":{\"name\":\"q\",\"alias\":[1,{}],\"table\":\"t\"}}");
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ(*extra, Expr::column("q", "t"));
  // The members come in the reverse of the writer's order with an unknown one in front, and the
  // unit alternatives use both spellings. The constraints must still keep their array order.
  auto def = column_def_from_json(
      "{\"extra\":1,\"constraints\":[{\"NotNull\":null},\"Unique\",{\"PrimaryKey\":null}],"
      "\"data_type\":\"Blob\",\"name\":\"b\"}");
  ASSERT_TRUE(def.ok()) << def.error();
  EXPECT_EQ(def->data_type, DataType::Blob);
  EXPECT_EQ(def->constraints,
            (std::vector<ColumnConstraint>{ColumnConstraint{ColumnConstraint::NotNull{}},
                                           ColumnConstraint{ColumnConstraint::Unique{}},
                                           ColumnConstraint{ColumnConstraint::PrimaryKey{}}}));

  // Param takes only an unsigned integer, so -1, 1.0 and "1" all fail. A bare "Literal" fails
  // because that spelling is for alternatives without a payload.
  const std::string_view bad_exprs[] = {
      "{\"Column\":{\"table\":null}}",                 // missing name
      "{\"Column\":{\"name\":\"a\",\"name\":\"b\"}}",  // duplicate member
      "{\"Binary\":{\"left\":{\"Param\":1},\"op\":\"Pow\",\"right\":{\"Param\":2}}}",
      "{\"Binary\":{\"left\":{\"Param\":1},\"op\":\"Eq\"}}",  // missing right
      "{\"Param\":-1}",
      "{\"Param\":1.0}",
      "{\"Param\":\"1\"}",
      "{\"IsNull\":{\"expr\":{\"Param\":1},\"negated\":1}}",
      "{\"InList\":{\"expr\":{\"Param\":1},\"list\":{},\"negated\":false}}",
      "{\"Literal\":{\"Integer\":1},\"Param\":1}",  // two alternatives
      "{\"Subquery\":{}}",
      "\"Literal\"",
      "{\"Function\":{\"name\":5,\"args\":[]}}",
      "{\"Column\":{\"table\":1,\"name\":\"a\"}}",
  };
  for (auto j : bad_exprs) EXPECT_FALSE(expr_from_json(j).ok()) << j;

  // The constraints member is required even when it would be empty. Default and Check need a
  // payload, so their bare names fail, while NotNull accepts no payload other than null.
  const std::string_view bad_defs[] = {
      "{\"name\":\"a\",\"data_type\":\"Text\"}",
      "{\"name\":\"a\",\"data_type\":\"Varchar\",\"constraints\":[]}",
      "{\"name\":\"a\",\"data_type\":\"Text\",\"constraints\":[\"Default\"]}",
      "{\"name\":\"a\",\"data_type\":\"Text\",\"constraints\":[{\"NotNull\":1}]}",
      "{\"name\":\"a\",\"data_type\":\"Text\",\"constraints\":[\"Check\"]}",
      "{\"name\":\"a\",\"data_type\":\"Text\",\"constraints\":[{\"References\":{\"table\":\"t\"}}]"
      "}",
  };
  for (auto j : bad_defs) EXPECT_FALSE(column_def_from_json(j).ok()) << j;
  // PrimaryKey is a bare name as a column constraint but carries a column list as a table
  // constraint, so the same text is refused here.
  EXPECT_FALSE(table_constraint_from_json("\"PrimaryKey\"").ok());
  EXPECT_FALSE(
      table_constraint_from_json("{\"ForeignKey\":{\"columns\":[],\"ref_table\":\"t\"}}").ok());
  EXPECT_FALSE(table_constraint_from_json("{\"PrimaryKey\":[1]}").ok());

  auto unknown = expr_from_json(
      "{\"Binary\":{\"left\":{\"Param\":1},\"op\":\"Pow\",\"right\":{\"Param\":2}}}");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("unknown variant"), std::string::npos) << unknown.error();
}

// A snapshot whose one table has one column carrying `constraint_json`.
std::string snapshot_with_column_constraint(const std::string& constraint_json) {
  // Six levels are open around the constraint: the document, tables, t, columns, the column and
  // constraints. They count towards the reader's limit together with the constraint's own nesting.
  return "{\"tables\":{\"t\":{\"name\":\"t\",\"columns\":[{\"name\":\"a\",\"data_type\":"
         "\"Integer\","
         "\"constraints\":[" +
         constraint_json +
         "]}],\"table_constraints\":[],\"primary_key_cols\":"
         "[],\"next_row_id\":1,\"rows\":[]}},\"indexes\":{},\"next_txn_id\":2,\"max_committed\":1,"
         "\"committed_txns\":[]}";
}

TEST(AstJson, DeepestAcceptedCheckStaysReadableInSnapshot) {
  // The deepest chain the parser accepts in a CHECK fits the snapshot; one OR
  // more (which the parser refuses) would make the whole snapshot unreadable.
  std::string sql = "CREATE TABLE t (a INT CHECK (a = 1";
  // `a = 1` nests 4 levels (Binary, its fields, Column, its fields). Each OR wraps the chain in
  // one more Binary and adds 2, so 58 of them give 4 + 2 * 58 = 120.
  for (int i = 0; i < 58; ++i) sql += " OR a = 1";
  sql += "))";
  auto t = create_table(sql);
  ASSERT_EQ(t.columns.size(), 1u);
  const ColumnConstraint& check = t.columns[0].constraints[0];
  const Expr& e = std::get<ColumnConstraint::Check>(check.v).expr;
  EXPECT_EQ(expr_json_depth(e), kMaxCheckExprJsonDepth);
  std::string cj;
  base::JsonWriter w(cj);
  write_column_constraint_json(w, check);
  // The reader sees 6 levels of snapshot, 1 of {"Check":..} and 120 of expression, 127 in all, and
  // must accept them. The deeper tree below reaches 129.
  auto ok = base::JsonReader::open(snapshot_with_column_constraint(cj));
  EXPECT_TRUE(ok.ok()) << ok.error();

  // Built from nodes because parse_check_expr would refuse the same expression as SQL.
  Expr deeper = Expr::binary(e, BinaryOp::Or, Expr::literal(Value::Boolean(true)));
  EXPECT_EQ(expr_json_depth(deeper), kMaxCheckExprJsonDepth + 2);
  std::string dj;
  base::JsonWriter w2(dj);
  write_column_constraint_json(w2, ColumnConstraint{ColumnConstraint::Check{deeper}});
  // The failure comes from open() itself, so not just this constraint but the whole snapshot is
  // lost.
  auto broken = base::JsonReader::open(snapshot_with_column_constraint(dj));
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find("recursion limit"), std::string::npos) << broken.error();
}

TEST(AstJson, StoredDepthMatchesWrittenNesting) {
  // expr_json_depth must agree with the nesting the writer actually produces.
  auto nesting = [](const std::string& json) {
    // Measures the deepest bracket nesting from the text alone, independently of expr_json_depth.
    // Brackets inside strings do not count.
    int d = 0, best = 0;
    bool in_str = false;
    for (size_t i = 0; i < json.size(); ++i) {
      char c = json[i];
      if (in_str) {
        // Skips the escaped character, so that \" does not end the string.
        if (c == '\\')
          ++i;
        else if (c == '"')
          in_str = false;
      } else if (c == '"') {
        in_str = true;
      } else if (c == '[' || c == '{') {
        best = std::max(best, ++d);
      } else if (c == ']' || c == '}') {
        --d;
      }
    }
    return best;
  };
  // The shapes differ in where the depth comes from: NULL gives 1 and `1` gives 2, `f()` gives 3
  // because its empty args array counts, and `a IN (1, (2 + 3))` gives 7 through the list but only
  // 4 through `a`.
  for (std::string_view text : {"1", "NULL", "$1", "a", "NOT a", "a IS NULL", "a IN (1, (2 + 3))",
                                "a BETWEEN 1 AND f(g(1))", "f()", "f(*)",
                                "a = 1 OR b = 2 AND NOT c LIKE 'x'", "x'00' IN (NULL)"}) {
    std::string sql = "CREATE TABLE t (a INT CHECK (" + std::string(text) + "))";
    auto t = create_table(sql);
    ASSERT_EQ(t.columns.size(), 1u);
    const Expr& e = std::get<ColumnConstraint::Check>(t.columns[0].constraints[0].v).expr;
    EXPECT_EQ(expr_json_depth(e), nesting(expr_to_json(e))) << text;
  }
  // A Json literal adds the depth of its document, here 3 (array, object, empty array), to that of
  // its wrapping.
  Value j = Value::Json(JsonDoc::array({JsonDoc::object({{"k", JsonDoc::array()}})}));
  EXPECT_EQ(expr_json_depth(Expr::literal(j)), nesting(expr_to_json(Expr::literal(j))));
}

}  // namespace
}  // namespace db_engine
