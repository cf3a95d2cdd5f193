/*
 * Turns SQL text into statement trees by recursive descent over a vector of tokens. parse_sql
 * tokenizes the text and gives the tokens to a Parser, whose parse_statements loop calls
 * parse_statement, which picks a method by the leading keyword. The methods share the token vector
 * and the position pos_; they choose a path by looking at the next token and never go back, which
 * lets them move strings out of consumed tokens. The first error is returned through all callers
 * and drops the statements already read.
 */
#include "db/sql/parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/float_chars.h"
#include "db/sql/stored_depth.h"
#include "db/sql/tokenizer.h"

namespace db_engine {

namespace {

// A function-local static, so the reference that eof() hands out stays valid for the whole run,
// whatever happens to a parser's token vector.
const Token& eof_token() {
  static const Token eof = Token::simple(TokenKind::Eof);
  return eof;
}

DbError syntax(std::string msg) {
  return DbError::syntax(std::move(msg));
}

// Changes only the bytes A to Z, independent of the locale, so the bytes of multi-byte UTF-8
// characters stay as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

// Parses a decimal literal such as "12.5" or "7."; a magnitude beyond the
// double range reads as infinity, one below it as zero.
std::optional<double> parse_float(std::string_view s) {
  double d = 0;
  auto r = base::parse_double(s.data(), s.data() + s.size(), d, std::chars_format::fixed);
  // The whole text must be consumed; a number followed by other characters gives nullopt.
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return d;
  if (r.ec == std::errc::result_out_of_range) {
    // The error code does not say at which end the range was left, so the digits before the dot
    // decide. A 1 with 400 zeros before the dot has a nonzero digit there and gives infinity; "0."
    // followed by 400 zeros and a 1 has none and gives 0.0.
    size_t dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    bool big = whole.find_first_not_of('0') != std::string_view::npos;
    return big ? HUGE_VAL : 0.0;
  }
  return std::nullopt;
}

}  // namespace

std::string Parser::take_text(size_t index) {
  // Each token is consumed once and never looked at again (no backtracking),
  // so its payload can be moved out.
  return index < tokens_.size() ? std::move(tokens_[index].text) : std::string();
}

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

const Token& Parser::eof() {
  return eof_token();
}

// Consumes the next token only if it is exactly this keyword and otherwise leaves the position
// alone, so callers can try one word after another. `word` must be non-empty, since its first
// character is read, and in upper case as at the calls below. Comparing length and first character
// first settles most mismatches cheaply.
bool Parser::eat_kw(std::string_view word) {
  const Token& t = peek();
  if (t.kind == TokenKind::Keyword && t.text.size() == word.size() && t.text[0] == word[0] &&
      t.text == word) {
    advance();
    return true;
  }
  return false;
}

DbResult<void> Parser::expect_kw(std::string_view word) {
  if (eat_kw(word)) return {};
  std::string msg = "Expected keyword ";
  msg += word;
  msg += ", got ";
  msg += token_debug(peek());
  return base::err(syntax(std::move(msg)));
}

// Compares whole tokens, where expect_kind looks only at the kind.
DbResult<void> Parser::expect_token(const Token& t) {
  if (peek() == t) {
    advance();
    return {};
  }
  return base::err(syntax("Expected " + token_debug(t) + ", got " + token_debug(peek())));
}

DbResult<void> Parser::expect_kind(TokenKind k) {
  if (peek().kind == k) {
    advance();
    return {};
  }
  std::string msg = "Expected ";
  msg += token_kind_name(k);
  msg += ", got ";
  msg += token_debug(peek());
  return base::err(syntax(std::move(msg)));
}

// Accepts a keyword as a name too and gives it in lower case, so a column can be called DATE and
// is then stored as `date`. The token is consumed even when it is refused.
DbResult<std::string> Parser::expect_ident() {
  // The index is saved before advance() because take_text needs the token's place in the vector,
  // not a const reference to it.
  size_t at = pos_;
  const Token& t = peek();
  advance();
  if (t.kind == TokenKind::Ident) return take_text(at);
  if (t.kind == TokenKind::Keyword) return ascii_lower(t.text);
  return base::err(syntax("Expected identifier, got " + token_debug(t)));
}

DbResult<uint64_t> Parser::expect_usize() {
  const Token& t = peek();
  advance();
  if (t.kind != TokenKind::Number)
    return base::err(syntax("Expected integer, got " + token_debug(t)));
  std::string_view s = t.text;
  // std::from_chars does not accept a plus sign, so it is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requires that every character was used: "10.5" stops at the dot and fails, as does a value
  // above 2^64 - 1.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
    return base::err(syntax("Expected integer"));
  return v;
}

// Needs at least one name and a name after each comma, so `()` and `(a,)` are errors.
DbResult<std::vector<std::string>> Parser::parse_ident_list() {
  BASE_TRY(expect_kind(TokenKind::LParen));
  std::vector<std::string> names;
  names.reserve(8);
  while (true) {
    BASE_ASSIGN_OR_RETURN(auto name, expect_ident());
    names.push_back(std::move(name));
    if (peek().kind == TokenKind::Comma) {
      advance();
      continue;
    }
    BASE_TRY(expect_kind(TokenKind::RParen));
    return names;
  }
}

// The type must have been tokenized as a keyword: another token gives a syntax error, a keyword
// missing from the table a type mismatch. No length or precision is read, so the parenthesis in
// `TEXT(10)` is left for the caller to refuse.
DbResult<DataType> Parser::parse_data_type() {
  const Token& t = peek();
  advance();
  if (t.kind != TokenKind::Keyword)
    return base::err(syntax("Expected data type, got " + token_debug(t)));
  static constexpr std::pair<std::string_view, DataType> kTypes[] = {
      {"BOOLEAN", DataType::Boolean},     {"SMALLINT", DataType::SmallInt},
      {"INTEGER", DataType::Integer},     {"INT", DataType::Integer},
      {"BIGINT", DataType::BigInt},       {"REAL", DataType::Real},
      {"DOUBLE", DataType::Double},       {"TEXT", DataType::Text},
      {"BLOB", DataType::Blob},           {"DATE", DataType::Date},
      {"TIMESTAMP", DataType::Timestamp}, {"JSON", DataType::Json}};
  for (const auto& [word, type] : kTypes)
    if (t.text == word) return type;
  return base::err(DbError::type_mismatch("Unknown SQL type " + t.text));
}

// Reads a single constant for DEFAULT, not an expression. One leading minus is allowed and fits
// only numbers: `-5` works, while `-NULL` and `-'a'` fall through to the error at the end.
DbResult<Value> Parser::parse_literal_value() {
  bool minus = false;
  if (peek().kind == TokenKind::Minus) {
    minus = true;
    advance();
  }
  size_t at = pos_;
  const Token& t = peek();
  advance();
  switch (t.kind) {
    case TokenKind::Keyword:
      if (!minus) {
        if (t.text == "NULL") return Value::Null();
        if (t.text == "TRUE") return Value::Boolean(true);
        if (t.text == "FALSE") return Value::Boolean(false);
      }
      break;
    case TokenKind::Number:
      // The dot alone decides the kind: `1` becomes BigInt and `1.0` Double, whatever type the
      // column has.
      if (t.text.find('.') != std::string::npos) {
        auto d = parse_float(t.text);
        if (!d) return base::err(syntax("Invalid float"));
        return Value::Double(minus ? -*d : *d);
      } else {
        // The sign is joined to the digits before conversion because the smallest 64-bit value has
        // a magnitude that does not fit without it: -9223372036854775808 is read,
        // 9223372036854775808 is an overflow.
        std::string text = minus ? "-" + t.text : t.text;
        int64_t n = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size())
          return base::err(DbError::overflow("Integer literal overflow"));
        return Value::BigInt(n);
      }
    case TokenKind::StringLit:
      if (!minus) return Value::Text(take_text(at));
      break;
    case TokenKind::BlobLit:
      if (!minus) return Value::Blob(std::move(tokens_[at].blob));
      break;
    default:
      break;
  }
  // Reached only on paths that have not moved the payload out, so the token can still be printed.
  return base::err(syntax("Expected literal value, got " + token_debug(t)));
}

// A CHECK is stored as JSON in the catalog snapshot, and the JSON reader has a recursion limit.
// Refusing a deep tree here, when the table is declared, keeps one constraint from making the
// whole snapshot unreadable. The depth is that of the written JSON, not of the parentheses: `a =
// 1` followed by 58 times `OR a = 1` has depth 120 and passes, one more gives 122 and fails.
DbResult<Expr> Parser::parse_check_expr() {
  BASE_TRY(expect_kind(TokenKind::LParen));
  BASE_ASSIGN_OR_RETURN(Expr e, parse_expr());
  BASE_TRY(expect_kind(TokenKind::RParen));
  if (expr_json_depth(e) > kMaxCheckExprJsonDepth)
    return base::err(syntax("CHECK expression nested too deeply"));
  return e;
}

// ---- statements ----

DbResult<std::vector<Statement>> Parser::parse_statements() {
  std::vector<Statement> out;
  while (true) {
    TokenKind k = peek().kind;
    // Skips empty statements, so `;;` and an empty text both give an empty list without an error.
    if (k == TokenKind::Semicolon) {
      advance();
      continue;
    }
    if (k == TokenKind::Eof) return out;
    BASE_ASSIGN_OR_RETURN(Statement s, parse_statement());
    out.push_back(std::move(s));
    // The separator is optional, so `BEGIN COMMIT` reads as two statements. It also means that
    // tokens a statement leaves unread are taken as the start of the next one, and any error about
    // them comes from parse_statement.
    if (peek().kind == TokenKind::Semicolon) advance();
  }
}

DbResult<Statement> Parser::parse_statement() {
  const Token& t = peek();
  if (t.kind != TokenKind::Keyword)
    return base::err(syntax("Expected SQL statement, got " + token_debug(t)));
  // The methods called here find the leading keyword still unread and consume it with their own
  // first advance(); the statements handled in place do the same.
  const std::string& w = t.text;
  if (w == "SELECT") return parse_select();
  if (w == "INSERT") return parse_insert();
  if (w == "UPDATE") return parse_update();
  if (w == "DELETE") return parse_delete();
  if (w == "CREATE") return parse_create();
  if (w == "DROP") return parse_drop();
  if (w == "ALTER") return parse_alter();
  if (w == "BEGIN") {
    advance();
    // The result is ignored because the word is optional.
    eat_kw("TRANSACTION");
    return Statement{Statement::Begin{}};
  }
  if (w == "COMMIT") {
    advance();
    eat_kw("TRANSACTION");
    return Statement{Statement::Commit{}};
  }
  if (w == "ROLLBACK") return parse_rollback();
  if (w == "SAVEPOINT") {
    advance();
    BASE_ASSIGN_OR_RETURN(auto name, expect_ident());
    return Statement{Statement::Savepoint{std::move(name)}};
  }
  if (w == "RELEASE") {
    advance();
    eat_kw("SAVEPOINT");
    BASE_ASSIGN_OR_RETURN(auto name, expect_ident());
    return Statement{Statement::Release{std::move(name)}};
  }
  return base::err(DbError::unsupported("Statement starting with " + w));
}

// `ROLLBACK TO a` and `ROLLBACK TO SAVEPOINT a` give the same statement. Without TO the savepoint
// stays unset, which tells a plain rollback from one to a savepoint.
DbResult<Statement> Parser::parse_rollback() {
  advance();
  eat_kw("TRANSACTION");
  Statement::Rollback r;
  if (eat_kw("TO")) {
    eat_kw("SAVEPOINT");
    BASE_ASSIGN_OR_RETURN(auto name, expect_ident());
    r.savepoint = std::move(name);
  }
  return Statement{std::move(r)};
}

DbResult<Statement> Parser::parse_drop() {
  advance();
  bool index = eat_kw("INDEX");
  // INDEX has been tried already, so any word but TABLE is an error here.
  if (!index) BASE_TRY(expect_kw("TABLE"));
  bool if_exists = false;
  if (eat_kw("IF")) {
    BASE_TRY(expect_kw("EXISTS"));
    if_exists = true;
  }
  BASE_ASSIGN_OR_RETURN(auto name, expect_ident());
  if (index) return Statement{Statement::DropIndex{std::move(name), if_exists}};
  return Statement{Statement::DropTable{std::move(name), if_exists}};
}

// COLUMN is optional after ADD and DROP. An added column gets a name, a type and an empty
// constraint list; a NOT NULL after the type is not read here, and parse_statements then reports
// it as an unsupported statement starting with NOT.
DbResult<Statement> Parser::parse_alter() {
  advance();
  BASE_TRY(expect_kw("TABLE"));
  BASE_ASSIGN_OR_RETURN(auto table, expect_ident());
  if (eat_kw("ADD")) {
    eat_kw("COLUMN");
    BASE_ASSIGN_OR_RETURN(auto name, expect_ident());
    BASE_ASSIGN_OR_RETURN(DataType type, parse_data_type());
    return Statement{Statement::AlterTable{
        std::move(table),
        AlterAction{AlterAction::AddColumn{ColumnDef{std::move(name), type, {}}}}}};
  }
  if (eat_kw("DROP")) {
    eat_kw("COLUMN");
    BASE_ASSIGN_OR_RETURN(auto name, expect_ident());
    return Statement{Statement::AlterTable{std::move(table),
                                           AlterAction{AlterAction::DropColumn{std::move(name)}}}};
  }
  return base::err(DbError::unsupported("ALTER TABLE action not supported"));
}

DbResult<Statement> Parser::parse_create() {
  advance();
  if (eat_kw("UNIQUE")) {
    if (!eat_kw("INDEX")) return base::err(syntax("UNIQUE must be followed by INDEX"));
    return parse_create_index(true);
  }
  if (eat_kw("INDEX")) return parse_create_index(false);
  BASE_TRY(expect_kw("TABLE"));
  return parse_create_table();
}

// Starts after the word INDEX. UNIQUE stands before that word, so parse_create passes it in as a
// flag.
DbResult<Statement> Parser::parse_create_index(bool unique) {
  Statement::CreateIndex ci;
  ci.unique = unique;
  if (eat_kw("IF")) {
    BASE_TRY(expect_kw("NOT"));
    BASE_TRY(expect_kw("EXISTS"));
    ci.if_not_exists = true;
  }
  BASE_ASSIGN_OR_RETURN(ci.name, expect_ident());
  BASE_TRY(expect_kw("ON"));
  BASE_ASSIGN_OR_RETURN(ci.table, expect_ident());
  BASE_ASSIGN_OR_RETURN(ci.columns, parse_ident_list());
  return Statement{std::move(ci)};
}

DbResult<Statement> Parser::parse_create_table() {
  Statement::CreateTable ct;
  if (eat_kw("IF")) {
    BASE_TRY(expect_kw("NOT"));
    BASE_TRY(expect_kw("EXISTS"));
    ct.if_not_exists = true;
  }
  BASE_ASSIGN_OR_RETURN(ct.name, expect_ident());
  BASE_TRY(expect_kind(TokenKind::LParen));
  // Columns and table constraints may be mixed, and at least one item is needed. Each goes to its
  // own list in text order, so their order relative to each other is not kept.
  while (true) {
    // The constraint words are tried before a column definition, so a column cannot be called
    // `unique` or `check`, although expect_ident would take these keywords as names.
    if (eat_kw("PRIMARY")) {
      BASE_TRY(expect_kw("KEY"));
      BASE_ASSIGN_OR_RETURN(auto cols, parse_ident_list());
      ct.constraints.push_back(TableConstraint{TableConstraint::PrimaryKey{std::move(cols)}});
    } else if (eat_kw("UNIQUE")) {
      BASE_ASSIGN_OR_RETURN(auto cols, parse_ident_list());
      ct.constraints.push_back(TableConstraint{TableConstraint::Unique{std::move(cols)}});
    } else if (eat_kw("FOREIGN")) {
      BASE_TRY(expect_kw("KEY"));
      TableConstraint::ForeignKey fk;
      BASE_ASSIGN_OR_RETURN(fk.columns, parse_ident_list());
      BASE_TRY(expect_kw("REFERENCES"));
      BASE_ASSIGN_OR_RETURN(fk.ref_table, expect_ident());
      BASE_ASSIGN_OR_RETURN(fk.ref_columns, parse_ident_list());
      ct.constraints.push_back(TableConstraint{std::move(fk)});
    } else if (eat_kw("CHECK")) {
      BASE_ASSIGN_OR_RETURN(Expr e, parse_check_expr());
      ct.constraints.push_back(TableConstraint{TableConstraint::Check{std::move(e)}});
    } else {
      BASE_ASSIGN_OR_RETURN(ColumnDef col, parse_column_def());
      ct.columns.push_back(std::move(col));
    }
    if (peek().kind == TokenKind::Comma) {
      advance();
      continue;
    }
    BASE_TRY(expect_kind(TokenKind::RParen));
    return Statement{std::move(ct)};
  }
}

// Reads constraints in any order and keeps them in that order, repeats included. The first token
// that starts no constraint ends the definition and stays unread, so in `a INT b` it is
// parse_create_table that refuses `b`, expecting a closing parenthesis.
DbResult<ColumnDef> Parser::parse_column_def() {
  ColumnDef col;
  BASE_ASSIGN_OR_RETURN(col.name, expect_ident());
  BASE_ASSIGN_OR_RETURN(col.data_type, parse_data_type());
  while (true) {
    if (eat_kw("PRIMARY")) {
      BASE_TRY(expect_kw("KEY"));
      col.constraints.push_back(ColumnConstraint{ColumnConstraint::PrimaryKey{}});
    } else if (eat_kw("NOT")) {
      BASE_TRY(expect_kw("NULL"));
      col.constraints.push_back(ColumnConstraint{ColumnConstraint::NotNull{}});
    } else if (eat_kw("UNIQUE")) {
      col.constraints.push_back(ColumnConstraint{ColumnConstraint::Unique{}});
    } else if (eat_kw("DEFAULT")) {
      BASE_ASSIGN_OR_RETURN(Value v, parse_literal_value());
      col.constraints.push_back(ColumnConstraint{ColumnConstraint::Default{std::move(v)}});
    } else if (eat_kw("REFERENCES")) {
      ColumnConstraint::References ref;
      BASE_ASSIGN_OR_RETURN(ref.table, expect_ident());
      // A column-level reference names exactly one column, so parse_ident_list, which would allow
      // several, is not used.
      BASE_TRY(expect_kind(TokenKind::LParen));
      BASE_ASSIGN_OR_RETURN(ref.column, expect_ident());
      BASE_TRY(expect_kind(TokenKind::RParen));
      col.constraints.push_back(ColumnConstraint{std::move(ref)});
    } else if (eat_kw("CHECK")) {
      BASE_ASSIGN_OR_RETURN(Expr e, parse_check_expr());
      col.constraints.push_back(ColumnConstraint{ColumnConstraint::Check{std::move(e)}});
    } else {
      return col;
    }
  }
}

DbResult<Statement> Parser::parse_insert() {
  advance();
  BASE_TRY(expect_kw("INTO"));
  Statement::Insert ins;
  BASE_ASSIGN_OR_RETURN(ins.table, expect_ident());
  // Without a list `columns` stays unset, which keeps a missing list apart from a given one.
  if (peek().kind == TokenKind::LParen) {
    BASE_ASSIGN_OR_RETURN(auto cols, parse_ident_list());
    ins.columns = std::move(cols);
  }
  BASE_TRY(expect_kw("VALUES"));
  while (true) {
    BASE_TRY(expect_kind(TokenKind::LParen));
    std::vector<Expr> row;
    if (ins.columns) row.reserve(ins.columns->size());
    while (true) {
      BASE_ASSIGN_OR_RETURN(Expr e, parse_expr());
      row.push_back(std::move(e));
      if (peek().kind == TokenKind::Comma) {
        advance();
        continue;
      }
      break;
    }
    BASE_TRY(expect_kind(TokenKind::RParen));
    // Rows are stored as written; their lengths are not compared with each other or with the
    // column list here.
    ins.rows.push_back(std::move(row));
    if (peek().kind == TokenKind::Comma) {
      advance();
      continue;
    }
    return Statement{std::move(ins)};
  }
}

DbResult<Statement> Parser::parse_update() {
  advance();
  Statement::Update up;
  BASE_ASSIGN_OR_RETURN(up.table, expect_ident());
  BASE_TRY(expect_kw("SET"));
  while (true) {
    BASE_ASSIGN_OR_RETURN(auto col, expect_ident());
    // The first `=` is the assignment sign and is taken before the expression starts, so in `SET a
    // = b = 1` the second one belongs to the value, a comparison.
    BASE_TRY(expect_kind(TokenKind::Eq));
    BASE_ASSIGN_OR_RETURN(Expr e, parse_expr());
    up.assignments.emplace_back(std::move(col), std::move(e));
    if (peek().kind == TokenKind::Comma) {
      advance();
      continue;
    }
    break;
  }
  if (eat_kw("WHERE")) {
    BASE_ASSIGN_OR_RETURN(Expr w, parse_expr());
    up.where_clause = std::move(w);
  }
  return Statement{std::move(up)};
}

DbResult<Statement> Parser::parse_delete() {
  advance();
  BASE_TRY(expect_kw("FROM"));
  Statement::Delete del;
  BASE_ASSIGN_OR_RETURN(del.table, expect_ident());
  if (eat_kw("WHERE")) {
    BASE_ASSIGN_OR_RETURN(Expr w, parse_expr());
    del.where_clause = std::move(w);
  }
  return Statement{std::move(del)};
}

// A bare alias must be an identifier, since a keyword here usually opens the next clause: in `FROM
// t WHERE` the word WHERE must stay unread. After AS there is no such doubt, and expect_ident
// takes keywords too. No alias is a normal result, not an error.
DbResult<std::optional<std::string>> Parser::parse_table_alias() {
  if (peek().kind == TokenKind::Ident) {
    std::string a = peek().text;
    advance();
    return std::optional<std::string>(std::move(a));
  }
  if (eat_kw("AS")) {
    BASE_ASSIGN_OR_RETURN(auto a, expect_ident());
    return std::optional<std::string>(std::move(a));
  }
  return std::optional<std::string>();
}

DbResult<void> Parser::parse_select_items(Statement::Select& sel) {
  return comma_separated([&]() -> DbResult<void> {
    SelectItem item;
    // A lone star is stored as an item without an expression.
    if (peek().kind == TokenKind::Star) {
      advance();
    } else {
      BASE_ASSIGN_OR_RETURN(Expr e, parse_expr());
      item.expr = std::move(e);
      // An alias needs AS: in `SELECT a b FROM t` the `b` stays unread and fails where FROM is
      // expected.
      if (eat_kw("AS")) {
        BASE_ASSIGN_OR_RETURN(auto alias, expect_ident());
        item.alias = std::move(alias);
      }
    }
    sel.items.push_back(std::move(item));
    return {};
  });
}

DbResult<void> Parser::parse_joins(Statement::Select& sel) {
  // Reads joins until a token starts none, leaving that token for the caller. JOIN and INNER JOIN
  // give the same clause, and LEFT must be followed directly by JOIN, so LEFT OUTER JOIN is
  // refused.
  while (true) {
    bool left = false;
    if (eat_kw("JOIN")) {
    } else if (eat_kw("INNER")) {
      BASE_TRY(expect_kw("JOIN"));
    } else if (eat_kw("LEFT")) {
      BASE_TRY(expect_kw("JOIN"));
      left = true;
    } else {
      return {};
    }
    // The NULL literal only fills `on` until the condition is parsed; if a step before that fails,
    // the clause is dropped with it.
    JoinClause j{{}, std::nullopt, Expr::literal(Value::Null()), left};
    BASE_ASSIGN_OR_RETURN(j.table, expect_ident());
    BASE_ASSIGN_OR_RETURN(j.alias, parse_table_alias());
    BASE_TRY(expect_kw("ON"));
    BASE_ASSIGN_OR_RETURN(j.on, parse_expr());
    sel.joins.push_back(std::move(j));
  }
}

DbResult<void> Parser::parse_group_by(Statement::Select& sel) {
  BASE_TRY(expect_kw("BY"));
  return comma_separated([&]() -> DbResult<void> {
    BASE_ASSIGN_OR_RETURN(Expr e, parse_expr());
    sel.group_by.push_back(std::move(e));
    return {};
  });
}

DbResult<void> Parser::parse_order_by(Statement::Select& sel) {
  BASE_TRY(expect_kw("BY"));
  return comma_separated([&]() -> DbResult<void> {
    BASE_ASSIGN_OR_RETURN(Expr e, parse_expr());
    bool desc = false;
    // ASC is read but leaves no trace, because ascending is also the order when neither word is
    // given.
    if (eat_kw("DESC"))
      desc = true;
    else
      eat_kw("ASC");
    sel.order_by.push_back(OrderByItem{std::move(e), desc});
    return {};
  });
}

// Tries the clauses once each in a fixed order, so one out of place stays unread: after `OFFSET 1
// LIMIT 2` the LIMIT is reported as an unsupported statement. FROM is required, so `SELECT 1`
// alone is an error.
DbResult<Statement> Parser::parse_select() {
  advance();
  Statement::Select sel;
  sel.distinct = eat_kw("DISTINCT");
  BASE_TRY(parse_select_items(sel));
  BASE_TRY(expect_kw("FROM"));
  BASE_ASSIGN_OR_RETURN(sel.from, expect_ident());
  BASE_ASSIGN_OR_RETURN(sel.from_alias, parse_table_alias());
  BASE_TRY(parse_joins(sel));
  if (eat_kw("WHERE")) {
    BASE_ASSIGN_OR_RETURN(Expr w, parse_expr());
    sel.where_clause = std::move(w);
  }
  if (eat_kw("GROUP")) BASE_TRY(parse_group_by(sel));
  // Tested independently of GROUP, so HAVING is accepted without a GROUP BY.
  if (eat_kw("HAVING")) {
    BASE_ASSIGN_OR_RETURN(Expr h, parse_expr());
    sel.having = std::move(h);
  }
  if (eat_kw("ORDER")) BASE_TRY(parse_order_by(sel));
  if (eat_kw("LIMIT")) {
    BASE_ASSIGN_OR_RETURN(uint64_t n, expect_usize());
    sel.limit = n;
  }
  if (eat_kw("OFFSET")) {
    BASE_ASSIGN_OR_RETURN(uint64_t n, expect_usize());
    sel.offset = n;
  }
  return Statement{std::move(sel)};
}

// The whole text is tokenized before any statement is parsed, so a token error in the last
// statement refuses the earlier ones as well. The parser takes over the tokens and is used for a
// single pass.
DbResult<std::vector<Statement>> parse_sql(std::string_view sql) {
  BASE_ASSIGN_OR_RETURN(auto tokens, tokenize(sql));
  Parser p(std::move(tokens));
  return p.parse_statements();
}

}  // namespace db_engine
