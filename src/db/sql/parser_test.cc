/*
 * Checks the SQL parser by feeding it text and comparing what comes back. Statements go through
 * parse_sql, mostly by way of parse_one, and single expressions through parse_expression, which
 * runs the tokenizer and a Parser by hand. Expression trees are compared as strings made by show,
 * while many statements are compared as whole values with ==. Failure cases compare both the error
 * kind and its exact detail text, so rewording a message in the parser breaks rows here. The last
 * tests build long inputs with repeat to probe the two depth limits.
 */
#include "db/sql/parser.h"

#include <gtest/gtest.h>

#include "db/sql/stored_depth.h"
#include "db/sql/tokenizer.h"

namespace db_engine {
namespace {

// A compact rendering of an expression tree for comparisons in tests.
std::string show(const Expr& e) {
  // Each case recurses into its operands, so the result is in prefix form with the operator
  // outside: a OR b AND c gives Or(a, And(b, c)), which makes grouping visible without
  // parentheses.
  switch (e.kind()) {
    case Expr::Kind::Literal:
      return debug_text(e.as<LiteralExpr>()->value);
    case Expr::Kind::Param:
      // A parameter prints by its index, so one written as `?` shows up here as $ and the number
      // it was given.
      return "$" + std::to_string(e.as<ParamExpr>()->index);
    case Expr::Kind::Column: {
      const auto& c = *e.as<ColumnExpr>();
      // Quoting leaves no trace in the tree: a column written "key" in double quotes prints as
      // plain key.
      return c.table ? *c.table + "." + c.name : c.name;
    }
    case Expr::Kind::UnaryNot:
      return "Not(" + show(*e.as<UnaryNotExpr>()->expr) + ")";
    case Expr::Kind::IsNull: {
      const auto& n = *e.as<IsNullExpr>();
      return std::string(n.negated ? "IsNotNull(" : "IsNull(") + show(*n.expr) + ")";
    }
    case Expr::Kind::Binary: {
      const auto& b = *e.as<BinaryExpr>();
      return std::string(binary_op_name(b.op)) + "(" + show(*b.left) + ", " + show(*b.right) + ")";
    }
    case Expr::Kind::InList: {
      const auto& in = *e.as<InListExpr>();
      std::string s = std::string(in.negated ? "NotIn(" : "In(") + show(*in.expr);
      // The separator goes before each list item because the tested expression is already printed:
      // x IN (1) gives In(x, BigInt(1)).
      for (const auto& x : in.list) s += ", " + show(x);
      return s + ")";
    }
    case Expr::Kind::Between: {
      const auto& b = *e.as<BetweenExpr>();
      return std::string(b.negated ? "NotBetween(" : "Between(") + show(*b.expr) + ", " +
             show(*b.low) + ", " + show(*b.high) + ")";
    }
    case Expr::Kind::Function: {
      const auto& f = *e.as<FunctionExpr>();
      std::string s = "Fn " + f.name + "(";
      // No separator before the first argument, so a call without arguments prints as Fn NOW().
      for (size_t i = 0; i < f.args.size(); ++i) s += (i ? ", " : "") + show(f.args[i]);
      return s + ")";
    }
  }
  // Reached only when the kind matches none of the cases above, since each of them returns. A new
  // Expr kind needs its own case to be told apart in comparisons.
  return "?";
}

// Parses text as exactly one expression. Errors from the tokenizer and parser pass through
// unchanged, which NestingLimits relies on when it compares the detail text.
DbResult<Expr> parse_expression(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(auto toks, tokenize(text));
  Parser p(std::move(toks));
  BASE_ASSIGN_OR_RETURN(Expr e, p.parse_expr());
  // parse_expr stops where the expression ends and leaves the rest unread. Without this check a =
  // b = c would pass as Eq(a, b).
  if (p.peek().kind != TokenKind::Eof) return base::err(DbError::syntax("trailing tokens"));
  return e;
}

// Parses SQL that must hold exactly one statement. It returns a value, so it can't use the ASSERT
// macros, which need a void function; it records a failure and carries on instead.
Statement parse_one(std::string_view sql) {
  auto r = parse_sql(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().to_string());
  if (!r.ok() || r->size() != 1) {
    ADD_FAILURE() << "expected one statement from " << sql;
    // A placeholder so that there is something to return; the test has already been marked as
    // failed by then.
    return Statement{Statement::Begin{}};
  }
  return std::move((*r)[0]);
}

// The rows pin how tightly operators bind, from loosest to tightest: OR, AND, NOT, comparisons, +
// and -, then * and /. Operators of equal rank group to the left, so 1 - 2 - 3 is (1 - 2) - 3. In
// the BETWEEN row the first AND belongs to the range and only the second joins conditions. NOT IN
// and NOT BETWEEN set a flag on their node, whereas NOT LIKE wraps the Like in a Not.
TEST(Parser, ExpressionPrecedence) {
  struct Case {
    std::string_view text;
    std::string_view tree;
  } cases[] = {
      {"1 + 2 * 3", "Add(BigInt(1), Mul(BigInt(2), BigInt(3)))"},
      {"1 - 2 - 3", "Sub(Sub(BigInt(1), BigInt(2)), BigInt(3))"},
      {"(1 - 2) / 3", "Div(Sub(BigInt(1), BigInt(2)), BigInt(3))"},
      {"NOT a = b", "Not(Eq(a, b))"},
      {"NOT NOT a", "Not(Not(a))"},
      {"a OR b AND c", "Or(a, And(b, c))"},
      {"a AND b OR c", "Or(And(a, b), c)"},
      {"x NOT BETWEEN 1 AND 5 AND y", "And(NotBetween(x, BigInt(1), BigInt(5)), y)"},
      {"x BETWEEN 1 + 1 AND 5", "Between(x, Add(BigInt(1), BigInt(1)), BigInt(5))"},
      {"x NOT LIKE 'a%'", "Not(Like(x, Text(\"a%\")))"},
      {"x IS NOT NULL", "IsNotNull(x)"},
      {"x IS NULL OR y", "Or(IsNull(x), y)"},
      {"x IN (1, $2, 'a')", "In(x, BigInt(1), $2, Text(\"a\"))"},
      {"x NOT IN (1)", "NotIn(x, BigInt(1))"},
      {"count(*)", "Fn COUNT(Text(\"*\"))"},
      {"now()", "Fn NOW()"},
      {"max(a + 1, b)", "Fn MAX(Add(a, BigInt(1)), b)"},
      {"u.id = $1", "Eq(u.id, $1)"},
      {"u.key", "u.key"},
      {"\"key\" = 1", "Eq(key, BigInt(1))"},
      {"-5 * -2.5", "Mul(BigInt(-5), Double(-2.5))"},
      {"-9223372036854775808", "BigInt(-9223372036854775808)"},
      {"7.", "Double(7.0)"},
      {"NULL <> TRUE", "Neq(Null, Boolean(true))"},
      {"X'01AB' >= FALSE", "Gte(Blob([1, 171]), Boolean(false))"},
      {"a < b", "Lt(a, b)"},
      {"a <= b", "Lte(a, b)"},
      {"a > b", "Gt(a, b)"},
      {"a != b", "Neq(a, b)"},
  };
  for (const auto& c : cases) {
    auto r = parse_expression(c.text);
    // Fatal, because the next line reads the tree out of r. The streamed message is evaluated only
    // on failure, so error() isn't called on a good result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(show(*r), c.tree) << c.text;
  }
}

// Covers SELECT from the plain form to one with all its clauses, and the spellings that must give
// the same tree.
TEST(Parser, SelectShapes) {
  Statement s = parse_one(
      "SELECT encrypted_session, version FROM signal_sessions WHERE account_id = $1 AND peer_id = "
      "$2");
  const auto* sel = s.as<Statement::Select>();
  ASSERT_NE(sel, nullptr);
  ASSERT_EQ(sel->items.size(), 2u);
  EXPECT_EQ(show(*sel->items[0].expr), "encrypted_session");
  EXPECT_EQ(sel->from, "signal_sessions");
  ASSERT_TRUE(sel->where_clause);
  EXPECT_EQ(show(*sel->where_clause), "And(Eq(account_id, $1), Eq(peer_id, $2))");

  // Keywords match in lower case too, while the table name keeps the case it was written in.
  Statement w = parse_one("select * from T");
  ASSERT_TRUE(w.as<Statement::Select>()->items[0].is_wildcard());
  EXPECT_EQ(w.as<Statement::Select>()->from, "T");

  // AS before a table alias is optional. A select item differs: SELECT a b FROM t is refused in
  // EveryErrorTextAndKind.
  EXPECT_EQ(parse_one("SELECT * FROM t x"), parse_one("SELECT * FROM t AS x"));
  EXPECT_EQ(parse_one("SELECT * FROM t x").as<Statement::Select>()->from_alias, "x");

  Statement full = parse_one(
      "SELECT DISTINCT u.name AS n, count(*) FROM users u LEFT JOIN orders AS o ON o.uid = u.id "
      "INNER JOIN x ON 1 = 1 JOIN y ON TRUE WHERE u.age > 18 GROUP BY u.name, 2 HAVING count(*) > "
      "1 "
      "ORDER BY n DESC, 2 ASC, 3 LIMIT 10 OFFSET 5");
  const auto& f = *full.as<Statement::Select>();
  EXPECT_TRUE(f.distinct);
  EXPECT_EQ(f.items[0].alias, "n");
  EXPECT_EQ(f.from_alias, "u");
  // Fatal, since the lines below index into joins; the same goes for the other size checks made
  // with ASSERT.
  ASSERT_EQ(f.joins.size(), 3u);
  EXPECT_TRUE(f.joins[0].left);
  EXPECT_EQ(f.joins[0].alias, "o");
  EXPECT_EQ(show(f.joins[0].on), "Eq(o.uid, u.id)");
  // INNER JOIN and a bare JOIN both leave the left flag unset, so the tree doesn't tell them
  // apart.
  EXPECT_FALSE(f.joins[1].left);
  EXPECT_FALSE(f.joins[2].left);
  EXPECT_EQ(f.group_by.size(), 2u);
  EXPECT_EQ(show(*f.having), "Gt(Fn COUNT(Text(\"*\")), BigInt(1))");
  ASSERT_EQ(f.order_by.size(), 3u);
  EXPECT_TRUE(f.order_by[0].desc);
  // An explicit ASC and no direction at all give the same result.
  EXPECT_FALSE(f.order_by[1].desc);
  EXPECT_FALSE(f.order_by[2].desc);
  EXPECT_EQ(f.limit, 10u);
  EXPECT_EQ(f.offset, 5u);
}

// Definitions are checked for syntax and structure only. The UNIQUE and FOREIGN KEY clauses below
// name columns a and b, which table o doesn't define, and still parse.
TEST(Parser, DefinitionStatements) {
  // A keyword can serve as a column name here: KEY is one, and date is accepted as a name right
  // before the type DATE.
  Statement kw = parse_one("CREATE TABLE t (key TEXT, date DATE)");
  EXPECT_EQ(kw.as<Statement::CreateTable>()->columns[0].name, "key");
  EXPECT_EQ(kw.as<Statement::CreateTable>()->columns[1].data_type, DataType::Date);

  Statement mixed = parse_one(
      "CREATE TABLE o (id INT PRIMARY KEY, UNIQUE (a, b), qty SMALLINT DEFAULT -1.5 CHECK (qty > "
      "0) "
      "REFERENCES items (id), FOREIGN KEY (a) REFERENCES p (x), d DOUBLE DEFAULT 3, e TEXT DEFAULT "
      "'x', CHECK (d < 10), PRIMARY KEY (id))");
  const auto& m = *mixed.as<Statement::CreateTable>();
  // Columns and table constraints may be mixed in the text but land in two lists, each in text
  // order: id, qty, d, e in one, and UNIQUE, FOREIGN KEY, CHECK, PRIMARY KEY in the other. The
  // CHECK on qty comes directly after its DEFAULT, so it counts as a column constraint and not as
  // a fifth entry.
  ASSERT_EQ(m.columns.size(), 4u);
  ASSERT_EQ(m.constraints.size(), 4u);
  EXPECT_EQ(m.constraints[0].kind(), TableConstraint::Kind::Unique);
  // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
  // commas inside would split the macro's arguments.
  EXPECT_EQ(m.constraints[1], (TableConstraint{TableConstraint::ForeignKey{{"a"}, "p", {"x"}}}));
  EXPECT_EQ(m.constraints[2].kind(), TableConstraint::Kind::Check);
  EXPECT_EQ(m.constraints[3].kind(), TableConstraint::Kind::PrimaryKey);
  const auto& qty = m.columns[1].constraints;
  ASSERT_EQ(qty.size(), 3u);
  // A default keeps the type of its literal and isn't converted to the column's: -1.5 stays a
  // Double on a SMALLINT column, and 3 stays a BigInt on the DOUBLE column below.
  EXPECT_EQ(qty[0], ColumnConstraint{ColumnConstraint::Default{Value::Double(-1.5)}});
  EXPECT_EQ(qty[2], (ColumnConstraint{ColumnConstraint::References{"items", "id"}}));
  EXPECT_EQ(m.columns[2].constraints[0],
            ColumnConstraint{ColumnConstraint::Default{Value::BigInt(3)}});
  EXPECT_EQ(m.columns[3].constraints[0],
            ColumnConstraint{ColumnConstraint::Default{Value::Text("x")}});

  struct TypeCase {
    std::string_view word;
    DataType type;
  } types[] = {{"BOOLEAN", DataType::Boolean},     {"SMALLINT", DataType::SmallInt},
               {"INTEGER", DataType::Integer},     {"INT", DataType::Integer},
               {"BIGINT", DataType::BigInt},       {"REAL", DataType::Real},
               {"DOUBLE", DataType::Double},       {"TEXT", DataType::Text},
               {"BLOB", DataType::Blob},           {"DATE", DataType::Date},
               {"TIMESTAMP", DataType::Timestamp}, {"json", DataType::Json}};
  // Each type word is read through a full ALTER TABLE statement. INT and INTEGER give the same
  // type, and the lower-case json shows that type words ignore case.
  for (const auto& t : types) {
    Statement s = parse_one("ALTER TABLE t ADD COLUMN c " + std::string(t.word));
    // std::get throws if the action holds another alternative, so a wrong action fails the test
    // here.
    const auto& add = std::get<AlterAction::AddColumn>(s.as<Statement::AlterTable>()->action.v);
    EXPECT_EQ(add.column.data_type, t.type) << t.word;
  }
  EXPECT_EQ(parse_one("ALTER TABLE t ADD c INT"), parse_one("ALTER TABLE t ADD COLUMN c INT"));
  EXPECT_EQ(parse_one("ALTER TABLE t DROP c"), parse_one("alter table t drop column c"));
  EXPECT_EQ(parse_one("CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a)"),
            (Statement{Statement::CreateIndex{"i", "t", {"a"}, true, true}}));
  EXPECT_EQ(parse_one("DROP TABLE IF EXISTS t"), (Statement{Statement::DropTable{"t", true}}));
  EXPECT_EQ(parse_one("DROP INDEX i"), (Statement{Statement::DropIndex{"i", false}}));
}

TEST(Parser, DataAndTransactionStatements) {
  Statement ins = parse_one("INSERT INTO t (a, b) VALUES ($1, 1 + 2), (?, NULL)");
  const auto& i = *ins.as<Statement::Insert>();
  EXPECT_EQ(i.columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(i.rows.size(), 2u);
  EXPECT_EQ(show(i.rows[0][1]), "Add(BigInt(1), BigInt(2))");
  // The `?` gets index 1 although $1 was used earlier in the statement: an explicit number doesn't
  // move the count on, so both name the same parameter.
  EXPECT_EQ(show(i.rows[1][0]), "$1");
  // Without a column list the field is unset, which is how later code can tell it from a list that
  // was given.
  EXPECT_FALSE(parse_one("INSERT INTO t VALUES (1)").as<Statement::Insert>()->columns);

  Statement up = parse_one("UPDATE t SET a = 1, \"key\" = b + 1 WHERE id = $1");
  const auto& u = *up.as<Statement::Update>();
  ASSERT_EQ(u.assignments.size(), 2u);
  EXPECT_EQ(u.assignments[1].first, "key");
  EXPECT_EQ(show(*u.where_clause), "Eq(id, $1)");
  EXPECT_FALSE(parse_one("DELETE FROM t").as<Statement::Delete>()->where_clause);

  // TRANSACTION and SAVEPOINT are optional words that leave nothing in the tree, so the four
  // spellings below reduce to two values: with and without a savepoint name.
  Statement rb_plain{Statement::Rollback{}};
  Statement rb_to{Statement::Rollback{"s"}};
  EXPECT_EQ(parse_one("ROLLBACK"), rb_plain);
  EXPECT_EQ(parse_one("ROLLBACK TRANSACTION"), rb_plain);
  EXPECT_EQ(parse_one("ROLLBACK TO s"), rb_to);
  EXPECT_EQ(parse_one("ROLLBACK TRANSACTION TO SAVEPOINT s"), rb_to);
  EXPECT_EQ(parse_one("RELEASE s"), parse_one("RELEASE SAVEPOINT s"));
  EXPECT_EQ(parse_one("SAVEPOINT sp1"), (Statement{Statement::Savepoint{"sp1"}}));
  EXPECT_EQ(parse_one("BEGIN TRANSACTION").kind(), Statement::Kind::Begin);
  EXPECT_EQ(parse_one("COMMIT TRANSACTION").kind(), Statement::Kind::Commit);

  // No semicolon is needed between statements. The second SELECT is not taken as an alias of t,
  // although an ordinary name in that place would be.
  auto two = parse_sql("SELECT a FROM t SELECT b FROM t");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
  // Empty text, bare separators and comments give an empty list, not an error.
  for (std::string_view empty : {"", ";;;", " ; -- x\n ;"}) {
    auto r = parse_sql(empty);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
}

// A clause the grammar doesn't take at some point ends the statement, and the leftover is read as
// the start of the next one. That is why a misplaced LIMIT or NOT reports "Statement starting
// with": a leftover keyword gives Unsupported, and a leftover number or symbol gives a Syntax
// error.
TEST(Parser, EveryErrorTextAndKind) {
  using K = DbError::Kind;
  // Some rows sit on number limits: 18446744073709551616 is 2^64, one more than a uint64_t holds,
  // and 9223372036854775808 is 2^63, one more than an int64_t holds. The latter is accepted with a
  // minus in ExpressionPrecedence, so sign and digits must be judged together. After a minus the
  // error names the token behind it, as in DEFAULT -'x'.
  struct Case {
    std::string_view sql;
    K kind;
    std::string_view detail;
  } cases[] = {
      {"42", K::Syntax, "Expected SQL statement, got Number(\"42\")"},
      {"WHERE x", K::Unsupported, "Statement starting with WHERE"},
      {"SELECT * FROM t LIMIT 1 OFFSET 5 LIMIT 10", K::Unsupported,
       "Statement starting with LIMIT"},
      {"SELECT * FROM t OFFSET 5 LIMIT 10", K::Unsupported, "Statement starting with LIMIT"},
      {"ALTER TABLE t RENAME TO u", K::Unsupported, "ALTER TABLE action not supported"},
      {"ALTER TABLE t", K::Unsupported, "ALTER TABLE action not supported"},
      {"ALTER TABLE t ADD c INT NOT NULL", K::Unsupported, "Statement starting with NOT"},
      {"CREATE UNIQUE TABLE t (a INT)", K::Syntax, "UNIQUE must be followed by INDEX"},
      {"SELECT 1", K::Syntax, "Expected keyword FROM, got Eof"},
      {"SELECT a b FROM t", K::Syntax, "Expected keyword FROM, got Ident(\"b\")"},
      {"DROP VIEW v", K::Syntax, "Expected keyword TABLE, got Ident(\"VIEW\")"},
      {"CREATE INDEX IF EXISTS i ON t (a)", K::Syntax,
       "Expected keyword NOT, got Keyword(\"EXISTS\")"},
      {"SELECT * FROM t WHERE x IS 5", K::Syntax, "Expected keyword NULL, got Number(\"5\")"},
      {"INSERT INTO t VALUES (1, 2", K::Syntax, "Expected RParen, got Eof"},
      {"CREATE TABLE t (x DOUBLE PRECISION)", K::Syntax,
       "Expected RParen, got Ident(\"PRECISION\")"},
      {"SELECT f(1 2) FROM t", K::Syntax, "Expected RParen, got Number(\"2\")"},
      {"UPDATE t SET a 1", K::Syntax, "Expected Eq, got Number(\"1\")"},
      {"CREATE TABLE t ()", K::Syntax, "Expected identifier, got RParen"},
      {"CREATE INDEX i ON t ()", K::Syntax, "Expected identifier, got RParen"},
      {"SELECT * FROM 5", K::Syntax, "Expected identifier, got Number(\"5\")"},
      {"SELECT * FROM t LIMIT -1", K::Syntax, "Expected integer, got Minus"},
      {"SELECT * FROM t LIMIT $1", K::Syntax, "Expected integer, got Param(1)"},
      {"SELECT * FROM t LIMIT 1.5", K::Syntax, "Expected integer"},
      {"SELECT * FROM t LIMIT 18446744073709551616", K::Syntax, "Expected integer"},
      {"CREATE TABLE t (a VARCHAR)", K::Syntax, "Expected data type, got Ident(\"VARCHAR\")"},
      {"CREATE TABLE t (a NULL)", K::TypeMismatch, "Unknown SQL type NULL"},
      {"CREATE TABLE t (a INT DEFAULT $1)", K::Syntax, "Expected literal value, got Param(1)"},
      {"CREATE TABLE t (a TEXT DEFAULT -'x')", K::Syntax,
       "Expected literal value, got StringLit(\"x\")"},
      {"CREATE TABLE t (a INT DEFAULT -NULL)", K::Syntax,
       "Expected literal value, got Keyword(\"NULL\")"},
      {"SELECT -x FROM t", K::Syntax, "Expected literal value, got Ident(\"x\")"},
      {"CREATE TABLE t (a INT DEFAULT 99999999999999999999)", K::IntegerOverflow,
       "Integer literal overflow"},
      {"SELECT 9223372036854775808 FROM t", K::IntegerOverflow, "Integer literal overflow"},
      {"SELECT * FROM t WHERE x NOT = 1", K::Syntax, "Unexpected NOT after expression"},
      {"SELECT * FROM t WHERE key = 1", K::Syntax,
       "Unexpected token in expression: Keyword(\"KEY\")"},
      // The second `=` of a = b = c is left over and starts no statement.
      {"SELECT * FROM t WHERE a = b = c", K::Syntax, "Expected SQL statement, got Eq"},
      {"SELECT * FROM t WHERE x IN ()", K::Syntax, "Unexpected token in expression: RParen"},
      {"SELECT * FROM t WHERE", K::Syntax, "Unexpected token in expression: Eof"},
      {"SELECT 'abc FROM t", K::Syntax, "Unterminated string literal"},
  };
  for (const auto& c : cases) {
    auto r = parse_sql(c.sql);
    // Fatal, because the error is read below and exists only when parsing failed.
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error().kind(), c.kind) << c.sql << ": " << r.error().to_string();
    EXPECT_EQ(r.error().detail(), c.detail) << c.sql;
  }
}

// Drives the cursor by hand over KEY, Plus, 12 and x. The steps depend on each other: each one
// starts where the previous left the position.
TEST(Parser, CursorHelpers) {
  auto toks = tokenize("KEY +12 x");
  ASSERT_TRUE(toks.ok());
  Parser p(*toks);
  EXPECT_FALSE(p.eat_kw("SELECT"));
  EXPECT_EQ(p.position(), 0u);
  auto id = p.expect_ident();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "key");  // keywords read as names are lower-cased
  // A failed expect must not consume. If it took the Plus, the advance below would skip 12 and
  // expect_usize would meet x.
  EXPECT_FALSE(p.expect_token(Token::simple(TokenKind::Minus)).ok());
  p.advance();  // the Plus
  auto n = p.expect_usize();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 12u);
  auto bad = p.expect_kw("FROM");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().detail(), "Expected keyword FROM, got Ident(\"x\")");
  p.advance();
  p.advance();  // past the end: stays at Eof
  p.advance();
  EXPECT_EQ(p.peek().kind, TokenKind::Eof);
  auto e = p.expect_ident();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().detail(), "Expected identifier, got Eof");

  // A parser over an empty token list still sees Eof.
  Parser empty({});
  EXPECT_EQ(empty.peek().kind, TokenKind::Eof);
  auto none = empty.parse_statements();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Returns s written n times, or an empty string when n is zero or less.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Parser, NestingLimits) {
  // Parentheses, NOT chains and operator chains each stop at the limit with a
  // Syntax error instead of exhausting the stack or building a deep tree.
  const int k = kMaxExprDepth;
  // The accepted rows land exactly on the limit of 128: 127 parentheses or NOTs around one
  // operand, or 127 ORs, which group to the left into a chain of 127 nodes above a leaf.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {repeat("(", k - 1) + "1" + repeat(")", k - 1), true},
      {repeat("(", 100000) + "1" + repeat(")", 100000), false},
      {repeat("NOT ", k - 1) + "a", true},
      {repeat("NOT ", 100000) + "a", false},
      {"a" + repeat(" OR a", k - 1), true},
      {"a" + repeat(" OR a", 200000), false},
      {"1" + repeat(" + 1", 200000), false},
      {repeat("f(", 100000) + repeat(")", 100000), false},
  };
  for (const auto& c : cases) {
    auto r = parse_expression(c.text);
    // Only the first 40 characters are shown, as some texts run to hundreds of thousands.
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), DbError::Kind::Syntax);
      EXPECT_EQ(r.error().detail(), "Expression nested too deeply");
    }
  }
}

TEST(Parser, CheckDepthFitsTheSnapshot) {
  // An equality stores as 4 JSON levels and each OR above it adds 2: 58 ORs
  // give 120 (accepted), 59 give 122 (refused at CREATE TABLE, before the
  // catalog could hold it).
  auto check_sql = [](int ors) {
    return "CREATE TABLE t (a INT CHECK (a = 1" + repeat(" OR a = 1", ors) + "))";
  };
  auto ok = parse_sql(check_sql(58));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  const auto& col = (*ok)[0].as<Statement::CreateTable>()->columns[0];
  // Equality, not just acceptance, shows that 58 ORs sit exactly on the limit: 4 + 58 * 2 = 120.
  // If the stored form or the constant changes, 58 and 59 have to be worked out again.
  EXPECT_EQ(expr_json_depth(std::get<ColumnConstraint::Check>(col.constraints[0].v).expr),
            kMaxCheckExprJsonDepth);
  auto deep = parse_sql(check_sql(59));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind(), DbError::Kind::Syntax);
  // The detail tells the two limits apart. With 59 ORs the tree is only 61 nodes deep (the ORs, an
  // equality and a leaf), well under kMaxExprDepth, so it is the JSON limit that refuses it.
  EXPECT_EQ(deep.error().detail(), "CHECK expression nested too deeply");
  auto table_level =
      parse_sql("CREATE TABLE t (a INT, CHECK (a = 1" + repeat(" OR a = 1", 59) + "))");
  // The same limit holds for a CHECK written as a table constraint.
  EXPECT_FALSE(table_level.ok());
}

}  // namespace
}  // namespace db_engine
