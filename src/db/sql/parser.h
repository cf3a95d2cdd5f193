// Parser: recursive descent with one token of look-ahead over a token list
// (tokenizer.h) to statements (ast.h). Stops at the first fault, which is a
// DbError (mostly Syntax; Unsupported, TypeMismatch and IntegerOverflow where
// the dialect says so). Expressions nested deeper than kMaxExprDepth, and
// CHECK expressions whose stored JSON would not fit the catalog snapshot's
// reading limit (ast_json.h), are refused with a Syntax error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/common/db_error.h"
#include "db/sql/ast.h"
#include "db/sql/token.h"

namespace db_engine {

// Deepest expression tree (counting nodes from the root, and parentheses)
// the parser accepts: "Expression nested too deeply".
inline constexpr int kMaxExprDepth = 128;

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens);

  // All statements in text order; `;` separate and may repeat or be omitted.
  DbResult<std::vector<Statement>> parse_statements();
  DbResult<Statement> parse_statement();
  DbResult<Expr> parse_expr();
  DbResult<DataType> parse_data_type();
  DbResult<Value> parse_literal_value();
  DbResult<std::vector<std::string>> parse_ident_list();

  // Cursor helpers.
  const Token& peek() const {  // Eof past the end
    return pos_ < tokens_.size() ? tokens_[pos_] : eof();
  }
  const Token& peek_at(size_t ahead) const {  // Eof past the end
    return pos_ + ahead < tokens_.size() ? tokens_[pos_ + ahead] : eof();
  }
  void advance() {  // never past the end
    if (pos_ < tokens_.size()) ++pos_;
  }
  bool eat_kw(std::string_view word);  // consumes only on match
  DbResult<void> expect_kw(std::string_view word);
  DbResult<void> expect_token(const Token& t);
  DbResult<std::string> expect_ident();  // Keyword text is lower-cased
  DbResult<uint64_t> expect_usize();
  size_t position() const { return pos_; }

 private:
  static const Token& eof();
  // One or more items separated by commas: `item` reads one; a comma after
  // it means another follows.
  template <typename Item>
  DbResult<void> comma_separated(Item&& item) {
    while (true) {
      BASE_TRY(item());
      if (peek().kind != TokenKind::Comma) return {};
      advance();
    }
  }
  // expect_token for a payload-free token kind, without building a Token.
  DbResult<void> expect_kind(TokenKind k);
  struct Parsed {
    Expr expr;
    int depth = 0;  // nodes on the longest root-to-leaf path
  };
  // Expression levels write into `out` (no moves of the tree through the
  // levels of the precedence chain).
  DbResult<void> parse_or(Parsed& out);
  DbResult<void> parse_and(Parsed& out);
  DbResult<void> parse_not(Parsed& out);
  DbResult<void> parse_comparison(Parsed& out);
  DbResult<void> parse_additive(Parsed& out);
  DbResult<void> parse_multiplicative(Parsed& out);
  DbResult<void> parse_primary(Parsed& out);
  // After parse_comparison's NOT (if any) and keyword.
  DbResult<void> parse_between(Parsed& out, bool negated);
  DbResult<void> parse_in_list(Parsed& out, bool negated);
  DbResult<void> parse_like(Parsed& out, bool negated);
  // A name in an expression: a column, qualified or not, or a function call
  // (parse_call, after the opening parenthesis).
  DbResult<void> parse_name(Parsed& out);
  DbResult<void> parse_call(Parsed& out, std::string name);
  DbResult<void> parse_expr_depth(Parsed& out);
  // Takes the payload text of the token just consumed.
  std::string take_text(size_t index);
  DbResult<Expr> parse_check_expr();
  DbResult<Statement> parse_create();
  DbResult<Statement> parse_create_table();
  DbResult<Statement> parse_create_index(bool unique);
  DbResult<Statement> parse_drop();
  DbResult<Statement> parse_alter();
  DbResult<Statement> parse_insert();
  DbResult<Statement> parse_select();
  // The parts of a SELECT, each from its keyword on (parse_group_by and
  // parse_order_by from the BY after theirs).
  DbResult<void> parse_select_items(Statement::Select& sel);
  DbResult<void> parse_joins(Statement::Select& sel);
  DbResult<void> parse_group_by(Statement::Select& sel);
  DbResult<void> parse_order_by(Statement::Select& sel);
  DbResult<Statement> parse_update();
  DbResult<Statement> parse_delete();
  DbResult<Statement> parse_rollback();
  DbResult<ColumnDef> parse_column_def();
  DbResult<std::optional<std::string>> parse_table_alias();

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int nesting_ = 0;  // live recursion through parentheses, NOT and calls
};

// tokenize + parse_statements.
DbResult<std::vector<Statement>> parse_sql(std::string_view sql);

}  // namespace db_engine
