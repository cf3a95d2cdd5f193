// The statement AST: plain owned trees. Copying copies the whole tree;
// equality is structural (Values compare with Value equality). Names are
// kept exactly as the parser produced them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/sql/value.h"

namespace db_engine {

// An owned, never-null, deep-copying box for recursive children.
template <typename T>
class Box {
 public:
  // Deliberately usable as an implicit conversion: the Expr factories below pass a plain Expr
  // where a Box<Expr> member is expected.
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  // Clones the whole subtree by dereferencing the source, so a moved-from box must not be copied.
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  // Hands over the pointer without touching the tree, which leaves the source null.
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    // The clone is complete before the old tree is released, so assigning from a box nested inside
    // this one's own tree works. If copying throws, the old value stays.
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  // None of these accessors checks for null, so each needs a box that has not been moved from.
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& get() { return *p_; }
  const T& get() const { return *p_; }

  // Compares the pointees, not the pointers: two separate boxes holding equal trees are equal.
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  // Moved-from boxes hold null; they may only be destroyed or assigned.
  std::unique_ptr<T> p_;
};

// The numeric values are used as indexes into the name tables, both here and in the JSON reader,
// so a new or moved operator has to be matched at the same position in those tables.
enum class BinaryOp : uint8_t { Eq, Neq, Lt, Lte, Gt, Gte, And, Or, Add, Sub, Mul, Div, Like };
std::string_view binary_op_name(BinaryOp op);
std::optional<BinaryOp> binary_op_from_name(std::string_view name);

// The node structs below refer to Expr before it is complete. That works because Box and
// std::vector hold their elements through pointers.
struct Expr;

struct LiteralExpr {
  Value value;
  bool operator==(const LiteralExpr&) const = default;
};
struct ParamExpr {
  uint64_t index = 0;  // 1 or more
  bool operator==(const ParamExpr&) const = default;
};
struct ColumnExpr {
  std::optional<std::string> table;  // the qualifier before the dot
  std::string name;
  bool operator==(const ColumnExpr&) const = default;
};
struct UnaryNotExpr {
  // Boxed because Expr holds this struct by value in its variant; a direct Expr member would give
  // the type infinite size.
  Box<Expr> expr;
  bool operator==(const UnaryNotExpr&) const = default;
};
struct IsNullExpr {
  Box<Expr> expr;
  bool negated = false;  // IS NOT NULL
  bool operator==(const IsNullExpr&) const = default;
};
// Comparisons, logic, arithmetic and LIKE share this one node, and nesting expresses precedence: a
// + 1 < 5 is an Lt whose left side is an Add and whose right side is the literal 5.
struct BinaryExpr {
  Box<Expr> left;
  BinaryOp op;
  Box<Expr> right;
  bool operator==(const BinaryExpr&) const = default;
};
struct InListExpr {
  Box<Expr> expr;
  std::vector<Expr> list;  // at least one
  bool negated = false;
  // Only declared here, since comparing the vector needs Expr's own equality; the definition
  // follows once Expr is complete.
  bool operator==(const InListExpr&) const;
};
struct BetweenExpr {
  Box<Expr> expr;
  Box<Expr> low;
  Box<Expr> high;
  bool negated = false;
  bool operator==(const BetweenExpr&) const = default;
};
struct FunctionExpr {
  std::string name;  // upper case
  std::vector<Expr> args;
  bool operator==(const FunctionExpr&) const;
};

// One node of an expression tree. A default-built Expr holds a LiteralExpr, the first alternative
// of the variant; the JSON reader depends on this to declare an Expr first and fill it in later.
struct Expr {
  // Must list the alternatives in the same order as Node, because kind() casts the variant index
  // straight to this enum.
  enum class Kind : uint8_t {
    Literal,
    Param,
    Column,
    UnaryNot,
    IsNull,
    Binary,
    InList,
    Between,
    Function
  };
  using Node = std::variant<LiteralExpr, ParamExpr, ColumnExpr, UnaryNotExpr, IsNullExpr,
                            BinaryExpr, InListExpr, BetweenExpr, FunctionExpr>;
  Node node;

  // For example, BinaryExpr is the alternative at index 5, and Kind::Binary is 5 as well.
  Kind kind() const { return Kind(node.index()); }
  template <typename T>
  const T* as() const {
    // Null when the node holds another alternative. The pointer refers into this Expr, so it must
    // not be used after node is reassigned or the Expr is destroyed.
    return std::get_if<T>(&node);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&node);
  }

  // The factories take their arguments by value and move them into the node, so a caller that
  // passes a temporary or a moved tree pays for no deep copy.
  static Expr literal(Value v) { return Expr{LiteralExpr{std::move(v)}}; }
  static Expr param(uint64_t n) { return Expr{ParamExpr{n}}; }
  static Expr column(std::string name, std::optional<std::string> table = std::nullopt) {
    // The order flips here: the factory takes the name first, while ColumnExpr is initialised by
    // position and declares table first.
    return Expr{ColumnExpr{std::move(table), std::move(name)}};
  }
  static Expr unary_not(Expr e) { return Expr{UnaryNotExpr{std::move(e)}}; }
  static Expr is_null(Expr e, bool negated) { return Expr{IsNullExpr{std::move(e), negated}}; }
  static Expr binary(Expr l, BinaryOp op, Expr r) {
    return Expr{BinaryExpr{std::move(l), op, std::move(r)}};
  }
  static Expr in_list(Expr e, std::vector<Expr> list, bool negated) {
    return Expr{InListExpr{std::move(e), std::move(list), negated}};
  }
  static Expr between(Expr e, Expr lo, Expr hi, bool negated) {
    return Expr{BetweenExpr{std::move(e), std::move(lo), std::move(hi), negated}};
  }
  static Expr function(std::string name, std::vector<Expr> args) {
    return Expr{FunctionExpr{std::move(name), std::move(args)}};
  }

  // Two nodes are equal only if they hold the same alternative with equal contents. The comparison
  // recurses through the boxes and vectors, so its stack use grows with the depth of the tree.
  bool operator==(const Expr&) const = default;
};

inline bool InListExpr::operator==(const InListExpr& o) const {
  return expr == o.expr && list == o.list && negated == o.negated;
}
inline bool FunctionExpr::operator==(const FunctionExpr& o) const {
  return name == o.name && args == o.args;
}

// A constraint attached to a single column. The alternatives without data are empty structs, so
// for them the variant index carries all the information.
struct ColumnConstraint {
  struct PrimaryKey {
    bool operator==(const PrimaryKey&) const = default;
  };
  struct NotNull {
    bool operator==(const NotNull&) const = default;
  };
  struct Unique {
    bool operator==(const Unique&) const = default;
  };
  struct Default {
    Value value;
    bool operator==(const Default&) const = default;
  };
  struct References {
    std::string table;
    std::string column;
    bool operator==(const References&) const = default;
  };
  struct Check {
    Expr expr;
    bool operator==(const Check&) const = default;
  };
  // Same order as the variant below, which kind() depends on: Default is 3 in both.
  enum class Kind : uint8_t { PrimaryKey, NotNull, Unique, Default, References, Check };
  std::variant<PrimaryKey, NotNull, Unique, Default, References, Check> v;

  Kind kind() const { return Kind(v.index()); }
  bool operator==(const ColumnConstraint&) const = default;
};

// A constraint on the table as a whole, which names its columns itself. Its Kind numbers differ
// from those of ColumnConstraint: Unique is 1 here but 2 there, so the two enums can't be
// interchanged.
struct TableConstraint {
  struct PrimaryKey {
    std::vector<std::string> columns;
    bool operator==(const PrimaryKey&) const = default;
  };
  struct Unique {
    std::vector<std::string> columns;
    bool operator==(const Unique&) const = default;
  };
  struct ForeignKey {
    std::vector<std::string> columns;
    std::string ref_table;
    std::vector<std::string> ref_columns;
    bool operator==(const ForeignKey&) const = default;
  };
  struct Check {
    Expr expr;
    bool operator==(const Check&) const = default;
  };
  enum class Kind : uint8_t { PrimaryKey, Unique, ForeignKey, Check };
  std::variant<PrimaryKey, Unique, ForeignKey, Check> v;

  Kind kind() const { return Kind(v.index()); }
  bool operator==(const TableConstraint&) const = default;
};

struct ColumnDef {
  std::string name;
  DataType data_type = DataType::Text;
  std::vector<ColumnConstraint> constraints;  // in the order written
  bool operator==(const ColumnDef&) const = default;
};

struct SelectItem {
  // Absent: the bare `*` (Wildcard).
  std::optional<Expr> expr;
  std::optional<std::string> alias;
  bool is_wildcard() const { return !expr.has_value(); }
  bool operator==(const SelectItem&) const = default;
};

struct JoinClause {
  std::string table;
  std::optional<std::string> alias;
  // Not optional, unlike a WHERE clause: a default-built join still holds a literal expression
  // here.
  Expr on;
  bool left = false;  // LEFT JOIN
  bool operator==(const JoinClause&) const = default;
};

struct OrderByItem {
  Expr expr;
  bool desc = false;
  bool operator==(const OrderByItem&) const = default;
};

struct AlterAction {
  struct AddColumn {
    ColumnDef column;  // constraints always empty
    bool operator==(const AddColumn&) const = default;
  };
  struct DropColumn {
    std::string name;
    bool operator==(const DropColumn&) const = default;
  };
  // Tied to the order of the variant below, as in the constraint types.
  enum class Kind : uint8_t { AddColumn, DropColumn };
  std::variant<AddColumn, DropColumn> v;
  Kind kind() const { return Kind(v.index()); }
  bool operator==(const AlterAction&) const = default;
};

// One parsed statement. Default-built, it is a CreateTable with an empty name, the variant's first
// alternative.
struct Statement {
  struct CreateTable {
    std::string name;
    std::vector<ColumnDef> columns;
    std::vector<TableConstraint> constraints;
    bool if_not_exists = false;
    bool operator==(const CreateTable&) const = default;
  };
  struct DropTable {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropTable&) const = default;
  };
  struct AlterTable {
    std::string table;
    AlterAction action;
    bool operator==(const AlterTable&) const = default;
  };
  struct CreateIndex {
    std::string name;
    std::string table;
    std::vector<std::string> columns;  // at least one
    bool unique = false;
    bool if_not_exists = false;
    bool operator==(const CreateIndex&) const = default;
  };
  struct DropIndex {
    std::string name;
    bool if_exists = false;
    bool operator==(const DropIndex&) const = default;
  };
  struct Insert {
    std::string table;
    // An absent list and a present but empty one are different values and compare unequal.
    std::optional<std::vector<std::string>> columns;
    std::vector<std::vector<Expr>> rows;  // at least one row of at least one expr
    bool operator==(const Insert&) const = default;
  };
  struct Select {
    bool distinct = false;
    std::vector<SelectItem> items;  // at least one
    std::string from;
    std::optional<std::string> from_alias;
    std::vector<JoinClause> joins;
    std::optional<Expr> where_clause;
    std::vector<Expr> group_by;
    std::optional<Expr> having;
    std::vector<OrderByItem> order_by;
    // Absent is distinct from zero: a limit of 0 is a real value and must not be treated as no
    // limit.
    std::optional<uint64_t> limit;
    std::optional<uint64_t> offset;
    bool operator==(const Select&) const = default;
  };
  struct Update {
    std::string table;
    // Pairs in a vector rather than a map, so the order and any repeated column names are kept.
    std::vector<std::pair<std::string, Expr>> assignments;  // at least one
    std::optional<Expr> where_clause;
    bool operator==(const Update&) const = default;
  };
  struct Delete {
    std::string table;
    std::optional<Expr> where_clause;
    bool operator==(const Delete&) const = default;
  };
  struct Begin {
    bool operator==(const Begin&) const = default;
  };
  struct Commit {
    bool operator==(const Commit&) const = default;
  };
  struct Rollback {
    std::optional<std::string> savepoint;  // ROLLBACK TO
    bool operator==(const Rollback&) const = default;
  };
  struct Savepoint {
    std::string name;
    bool operator==(const Savepoint&) const = default;
  };
  struct Release {
    std::string name;
    bool operator==(const Release&) const = default;
  };

  // A new statement type has to go at the same position here and in the variant: Rollback, for
  // instance, is 11 in both.
  enum class Kind : uint8_t {
    CreateTable,
    DropTable,
    AlterTable,
    CreateIndex,
    DropIndex,
    Insert,
    Select,
    Update,
    Delete,
    Begin,
    Commit,
    Rollback,
    Savepoint,
    Release,
  };
  std::variant<CreateTable, DropTable, AlterTable, CreateIndex, DropIndex, Insert, Select, Update,
               Delete, Begin, Commit, Rollback, Savepoint, Release>
      v;

  Kind kind() const { return Kind(v.index()); }
  template <typename T>
  const T* as() const {
    // Null for a different statement type, so a caller can test and fetch in one step; the pointer
    // lasts only as long as this alternative stays in place.
    return std::get_if<T>(&v);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&v);
  }
  bool operator==(const Statement&) const = default;
};

}  // namespace db_engine
