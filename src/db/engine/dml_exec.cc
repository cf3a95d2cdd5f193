// INSERT, UPDATE and DELETE. Each reads through the statement's snapshot and
// changes rows through Database::append_version/mark_deleted, which keep the
// indexes current and record the change for undo; a failing statement
// returns its error and the handle undoes what it had changed.
#include <array>
#include <optional>

#include "db/engine/candidates.h"
#include "db/engine/executor.h"
#include "db/sql/eval.h"

namespace db_engine {

namespace {

bool has_constraint(const ColumnDef& col, ColumnConstraint::Kind k) {
  for (const auto& c : col.constraints)
    if (c.kind() == k) return true;
  return false;
}

bool rejects_null(const ColumnDef& col) {
  return has_constraint(col, ColumnConstraint::Kind::PrimaryKey) ||
         has_constraint(col, ColumnConstraint::Kind::NotNull);
}

DbError null_error(const ColumnDef& col) {
  return DbError::constraint("Column '" + col.name + "' cannot be NULL");
}

DbResult<void> check_constraint(const ColumnDef& col, const Expr& expr, const TableSchema& t,
                                const Row& values, std::span<const Value> params) {
  const auto& names = t.column_names();
  BASE_ASSIGN_OR_RETURN(bool ok, eval_condition(expr, RowView{names, names, values}, params));
  if (!ok) return base::err(DbError::constraint("CHECK failed on '" + col.name + "'"));
  return {};
}

DbResult<void> check_reference(Database& db, const ColumnConstraint::References& ref,
                               const Value& v, const Snapshot& snap) {
  if (v.is_null()) return {};
  const TableSchema* rt = db.table(ref.table);
  if (!rt) return base::err(DbError::constraint("Referenced table '" + ref.table + "' not found"));
  auto pos = rt->column_index(ref.column);
  if (!pos)
    return base::err(DbError::constraint("Referenced column '" + ref.column + "' not found"));
  for (const auto& row : rt->rows)
    if (snap.is_visible(row, db.txn_manager.committed) && row.values[*pos] == v) return {};
  return base::err(DbError::constraint("Foreign key violation on " + ref.table + "." + ref.column));
}

// Column constraints of a new INSERT row, column by column: DEFAULT for a
// NULL, the NULL test, then CHECK and REFERENCES in declaration order.
DbResult<void> apply_insert_constraints(Database& db, const TableSchema& t, Row& values,
                                        std::span<const Value> params, const Snapshot& snap) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& col = t.columns[i];
    if (values[i].is_null()) {
      for (const auto& c : col.constraints) {
        if (auto* d = std::get_if<ColumnConstraint::Default>(&c.v)) {
          BASE_ASSIGN_OR_RETURN(values[i], coerce_value(d->value, col.data_type));
          break;
        }
      }
    }
    if (values[i].is_null() && rejects_null(col)) return base::err(null_error(col));
    for (const auto& c : col.constraints) {
      if (auto* chk = std::get_if<ColumnConstraint::Check>(&c.v)) {
        BASE_TRY(check_constraint(col, chk->expr, t, values, params));
      } else if (auto* ref = std::get_if<ColumnConstraint::References>(&c.v)) {
        BASE_TRY(check_reference(db, *ref, values[i], snap));
      }
    }
  }
  return {};
}

// The checks an UPDATE's new version must pass: NOT NULL (and column-level
// PRIMARY KEY) and CHECK. Uniqueness is checked when the version is indexed.
DbResult<void> check_updated_row(const TableSchema& t, const Row& values,
                                 std::span<const Value> params) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& col = t.columns[i];
    if (values[i].is_null() && rejects_null(col)) return base::err(null_error(col));
    for (const auto& c : col.constraints)
      if (auto* chk = std::get_if<ColumnConstraint::Check>(&c.v))
        BASE_TRY(check_constraint(col, chk->expr, t, values, params));
  }
  return {};
}

DbResult<bool> row_matches(const std::optional<Expr>& where, const TableSchema& t,
                           const Row& values, std::span<const Value> params) {
  if (!where) return true;
  const auto& names = t.column_names();
  return eval_condition(*where, RowView{names, names, values}, params);
}

// Visits, in row order, the versions an index lookup yields, or all of
// them; the second argument says that the WHERE clause is known to hold.
template <typename F>
DbResult<void> for_each_candidate(const Database& db, const TableSchema& t,
                                  const std::optional<Expr>& where, std::span<const Value> params,
                                  F&& visit) {
  BASE_ASSIGN_OR_RETURN(auto cand, index_candidates(db, t, where ? &*where : nullptr, params));
  if (cand) {
    for (size_t p : cand->positions)
      BASE_TRY(visit(t.rows[p], cand->satisfies_where(t.rows[p].values)));
  } else {
    for (const auto& row : t.rows) BASE_TRY(visit(row, false));
  }
  return {};
}

}  // namespace

DbResult<QueryResult> exec_insert(Database& db, const Statement::Insert& s,
                                  std::span<const Value> params, uint64_t txn) {
  if (!db.table(s.table)) return base::err(DbError::not_found("Table '" + s.table + "' not found"));
  TableSchema* t = db.write_table(s.table);
  Snapshot scratch;
  const Snapshot& snap = db.txn_manager.snapshot_ref(txn, scratch);
  const size_t ncols = t->columns.size();

  // Target positions of a column list, resolved with the first row (held
  // inline for the usual short lists: one statement per record is common).
  std::array<size_t, 16> inline_targets;
  std::vector<size_t> long_targets;
  size_t* targets = nullptr;

  for (const auto& exprs : s.rows) {
    Row values(ncols);
    if (!s.columns) {
      if (exprs.size() != ncols) return base::err(DbError::semantic("INSERT value count mismatch"));
      for (size_t i = 0; i < ncols; ++i) {
        BASE_ASSIGN_OR_RETURN(Value v, eval_expr_qual(exprs[i], RowView{}, params));
        BASE_ASSIGN_OR_RETURN(values[i], coerce_value(std::move(v), t->columns[i].data_type));
      }
    } else {
      const auto& cols = *s.columns;
      if (exprs.size() != cols.size())
        return base::err(DbError::semantic("INSERT column count mismatch"));
      if (!targets) {
        if (cols.size() <= inline_targets.size()) {
          targets = inline_targets.data();
        } else {
          long_targets.resize(cols.size());
          targets = long_targets.data();
        }
        for (size_t i = 0; i < cols.size(); ++i) {
          auto p = t->column_index(cols[i]);
          if (!p) return base::err(DbError::not_found("Column '" + cols[i] + "' not found"));
          targets[i] = *p;
        }
      }
      for (size_t i = 0; i < cols.size(); ++i) {
        BASE_ASSIGN_OR_RETURN(Value v, eval_expr_qual(exprs[i], RowView{}, params));
        size_t p = targets[i];
        BASE_ASSIGN_OR_RETURN(values[p], coerce_value(std::move(v), t->columns[p].data_type));
      }
    }
    BASE_TRY(apply_insert_constraints(db, *t, values, params, snap));
    VersionedRow& row = db.append_version(*t, std::move(values), txn);
    if (auto refused = db.index_row(*t, row)) {
      // The version leaves the table again (its row_id is not reused).
      uint64_t id = row.row_id;
      db.undo.pop_back();
      t->remove_row(id);
      return base::err(DbError::constraint(*refused));
    }
  }
  QueryResult r;
  r.rows_affected = s.rows.size();
  return r;
}

DbResult<QueryResult> exec_update(Database& db, const Statement::Update& s,
                                  std::span<const Value> params, uint64_t txn) {
  const TableSchema* t0 = db.table(s.table);
  if (!t0) return base::err(DbError::not_found("Table '" + s.table + "' not found"));
  Snapshot scratch;
  const Snapshot& snap = db.txn_manager.snapshot_ref(txn, scratch);
  const auto& names = t0->column_names();

  // Every match and its new values are computed against the table as it was
  // before the statement; nothing is copied but the new rows.
  std::vector<std::pair<uint64_t, Row>> matched;
  auto visit = [&](const VersionedRow& row, bool known) -> DbResult<void> {
    if (!snap.is_visible(row, db.txn_manager.committed)) return {};
    if (!known) {
      BASE_ASSIGN_OR_RETURN(bool m, row_matches(s.where_clause, *t0, row.values, params));
      if (!m) return {};
    }
    Row next = row.values;
    for (const auto& [col, expr] : s.assignments) {
      auto p = t0->column_index(col);
      if (!p) return base::err(DbError::not_found("Column '" + col + "' not found"));
      BASE_ASSIGN_OR_RETURN(Value v,
                            eval_expr_qual(expr, RowView{names, names, row.values}, params));
      BASE_ASSIGN_OR_RETURN(next[*p], coerce_value(std::move(v), t0->columns[*p].data_type));
    }
    BASE_TRY(check_updated_row(*t0, next, params));
    matched.emplace_back(row.row_id, std::move(next));
    return {};
  };
  BASE_TRY(for_each_candidate(db, *t0, s.where_clause, params, visit));

  TableSchema* t = db.write_table(s.table);
  for (const auto& [id, _] : matched) db.mark_deleted(*t, *t->find_row(id), txn);
  // Old versions have left the indexes, so keys may move between rows; a key
  // that two live versions would share fails the statement.
  for (auto& [_, values] : matched) {
    VersionedRow& row = db.append_version(*t, std::move(values), txn);
    if (auto refused = db.index_row(*t, row)) return base::err(DbError::constraint(*refused));
  }
  QueryResult r;
  r.rows_affected = matched.size();
  return r;
}

DbResult<QueryResult> exec_delete(Database& db, const Statement::Delete& s,
                                  std::span<const Value> params, uint64_t txn) {
  const TableSchema* t0 = db.table(s.table);
  if (!t0) return base::err(DbError::not_found("Table '" + s.table + "' not found"));
  Snapshot scratch;
  const Snapshot& snap = db.txn_manager.snapshot_ref(txn, scratch);
  std::vector<uint64_t> ids;
  auto visit = [&](const VersionedRow& row, bool known) -> DbResult<void> {
    if (!snap.is_visible(row, db.txn_manager.committed)) return {};
    if (known) {
      ids.push_back(row.row_id);
      return {};
    }
    BASE_ASSIGN_OR_RETURN(bool m, row_matches(s.where_clause, *t0, row.values, params));
    if (m) ids.push_back(row.row_id);
    return {};
  };
  BASE_TRY(for_each_candidate(db, *t0, s.where_clause, params, visit));
  if (!ids.empty()) {
    TableSchema* t = db.write_table(s.table);
    for (uint64_t id : ids) db.mark_deleted(*t, *t->find_row(id), txn);
  }
  QueryResult r;
  r.rows_affected = ids.size();
  return r;
}

}  // namespace db_engine
