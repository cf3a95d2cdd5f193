// CREATE/DROP/ALTER TABLE and CREATE/DROP INDEX. Definitions are not
// versioned: ROLLBACK leaves them, ROLLBACK TO a savepoint restores them.
#include "db/engine/executor.h"

namespace db_engine {

namespace {

// What a successful definition statement returns, including one that an IF clause turned into a
// no-op.
DbResult<QueryResult> empty() {
  return QueryResult{};
}

}  // namespace

// The name is tested before anything is built, so a refused or skipped statement leaves the
// catalog as it was.
DbResult<QueryResult> exec_create_table(Database& db, const Statement::CreateTable& s) {
  if (db.catalog.tables.count(s.name)) {
    if (s.if_not_exists) return empty();
    return base::err(DbError::constraint("Table '" + s.name + "' already exists"));
  }
  auto t = std::make_shared<TableSchema>();
  t->name = s.name;
  t->columns = s.columns;
  t->table_constraints = s.constraints;
  // Key columns declared on the column itself come first, in column order. The break keeps a
  // column that repeats the constraint from being listed twice.
  for (const auto& col : s.columns) {
    for (const auto& c : col.constraints) {
      if (c.kind() == ColumnConstraint::Kind::PrimaryKey) {
        t->primary_key_cols.push_back(col.name);
        break;
      }
    }
  }
  // Columns of a table-level key are appended to those found above, giving one combined key: a
  // INTEGER PRIMARY KEY together with PRIMARY KEY (b) yields (a, b).
  for (const auto& tc : s.constraints)
    if (auto* pk = std::get_if<TableConstraint::PrimaryKey>(&tc.v))
      t->primary_key_cols.insert(t->primary_key_cols.end(), pk->columns.begin(), pk->columns.end());
  // Undo entries carry this number beside the table's name, so a table created again under an old
  // name can be told from its predecessor.
  t->incarnation = db.new_incarnation();
  t->reindex();
  // Copied now because t is moved into the catalog on the next line and is null afterwards.
  auto pk_cols = t->primary_key_cols;
  db.catalog.tables[s.name] = std::move(t);
  if (!pk_cols.empty()) {
    std::string name = std::string(kPrimaryKeyIndexPrefix) + s.name;
    // The table has no rows yet, so the unique index starts empty and needs no filling.
    db.catalog.indexes[name] = std::make_shared<BTreeIndex>(name, s.name, std::move(pk_cols), true);
  }
  return empty();
}

// Only the catalog's pointers are erased. A savepoint that copied the maps still holds the table
// and its indexes, which is how ROLLBACK TO can bring them back.
DbResult<QueryResult> exec_drop_table(Database& db, const Statement::DropTable& s) {
  bool existed = db.catalog.tables.erase(s.name) != 0;
  if (!existed && !s.if_exists)
    return base::err(DbError::not_found("Table '" + s.name + "' does not exist"));
  // erase returns the next iterator; stepping on from the erased one would be invalid.
  for (auto it = db.catalog.indexes.begin(); it != db.catalog.indexes.end();) {
    if (it->second->table == s.name)
      it = db.catalog.indexes.erase(it);
    else
      ++it;
  }
  return empty();
}

// Every check runs on the read-only t0, so a refused change never copies a table that a savepoint
// shares. After write_table the catalog may hold a copy, so changes go through t.
DbResult<QueryResult> exec_alter_table(Database& db, const Statement::AlterTable& s) {
  const TableSchema* t0 = db.table(s.table);
  if (!t0) return base::err(DbError::not_found("Table '" + s.table + "' not found"));
  if (auto* add = std::get_if<AlterAction::AddColumn>(&s.action.v)) {
    TableSchema* t = db.write_table(s.table);
    t->columns.push_back(add->column);
    // Every stored version is widened, deleted ones included, to keep values as long as columns;
    // the added value is NULL.
    for (auto& row : t->rows) row.values.emplace_back();
    t->reindex();
    // An index may name a column the table lacked until now; its keys grow.
    db.rebuild_table_indexes(s.table);
    return empty();
  }
  const auto& drop = std::get<AlterAction::DropColumn>(s.action.v);
  auto pos = t0->column_index(drop.name);
  if (!pos) return base::err(DbError::not_found("Column '" + drop.name + "' not found"));
  // Dropping a key column would silently change what the primary key or an
  // index means (their keys would lose that component), so it is refused.
  for (const auto& pk : t0->primary_key_cols)
    if (pk == drop.name)
      return base::err(DbError::constraint("Cannot drop column '" + drop.name +
                                           "': it is part of the primary key"));
  for (const auto& name : db.index_names_of(s.table)) {
    const auto& cols = db.catalog.indexes.at(name)->columns;
    for (const auto& c : cols)
      if (c == drop.name)
        return base::err(DbError::constraint("Cannot drop column '" + drop.name + "': index '" +
                                             name + "' uses it"));
  }
  TableSchema* t = db.write_table(s.table);
  // The position was found in t0 and still holds here, since a copy keeps the column order.
  t->columns.erase(t->columns.begin() + static_cast<std::ptrdiff_t>(*pos));
  for (auto& row : t->rows)
    if (*pos < row.values.size())
      row.values.erase(row.values.begin() + static_cast<std::ptrdiff_t>(*pos));
  // Later columns have moved down by one, so name lookups must be refreshed. The indexes need no
  // rebuild: none uses the dropped column, and their keys hold values, not positions.
  t->reindex();
  return empty();
}

// The index name is tested before the table, so IF NOT EXISTS succeeds on a taken name even when
// the table is missing.
DbResult<QueryResult> exec_create_index(Database& db, const Statement::CreateIndex& s,
                                        uint64_t txn) {
  if (db.catalog.indexes.count(s.name)) {
    if (s.if_not_exists) return empty();
    return base::err(DbError::constraint("Index '" + s.name + "' already exists"));
  }
  const TableSchema* t = db.table(s.table);
  if (!t) return base::err(DbError::not_found("Table '" + s.table + "' not found"));
  std::vector<size_t> positions;
  for (const auto& c : s.columns) {
    auto p = t->column_index(c);
    if (!p) return base::err(DbError::not_found("Column '" + c + "' not found"));
    positions.push_back(*p);
  }
  // Filled outside the catalog and entered only at the end; on a duplicate key the half-built
  // index is simply discarded.
  auto idx = std::make_shared<BTreeIndex>(s.name, s.table, s.columns, s.unique);
  Snapshot snap = db.txn_manager.snapshot_for(txn);
  for (const auto& row : t->rows) {
    // Versions this transaction cannot see are skipped. Otherwise the old and new versions of an
    // updated row, both with b = 'x', would collide in a unique index on b.
    if (!snap.is_visible(row, db.txn_manager.committed)) continue;
    EncodedKey key;
    for (size_t p : positions) append_value_key(key, row.values[p]);
    if (auto refused = idx->insert(key, row.row_id))
      return base::err(DbError::constraint(*refused));
  }
  db.catalog.indexes[s.name] = std::move(idx);
  return empty();
}

// Nothing sets a primary key's index apart: dropping it ends the uniqueness check, while the table
// keeps its key columns.
DbResult<QueryResult> exec_drop_index(Database& db, const Statement::DropIndex& s) {
  if (db.catalog.indexes.erase(s.name) == 0 && !s.if_exists)
    return base::err(DbError::not_found("Index '" + s.name + "' not found"));
  return empty();
}

// Definition statements take no parameters, and of them only CREATE INDEX needs the transaction,
// to decide which rows it sees. Each case must ask for the type matching its kind, as the pointer
// is dereferenced untested.
DbResult<QueryResult> exec_stmt(Database& db, const Statement& stmt, std::span<const Value> params,
                                uint64_t txn) {
  switch (stmt.kind()) {
    case Statement::Kind::CreateTable:
      return exec_create_table(db, *stmt.as<Statement::CreateTable>());
    case Statement::Kind::DropTable:
      return exec_drop_table(db, *stmt.as<Statement::DropTable>());
    case Statement::Kind::AlterTable:
      return exec_alter_table(db, *stmt.as<Statement::AlterTable>());
    case Statement::Kind::CreateIndex:
      return exec_create_index(db, *stmt.as<Statement::CreateIndex>(), txn);
    case Statement::Kind::DropIndex:
      return exec_drop_index(db, *stmt.as<Statement::DropIndex>());
    case Statement::Kind::Insert:
      return exec_insert(db, *stmt.as<Statement::Insert>(), params, txn);
    case Statement::Kind::Update:
      return exec_update(db, *stmt.as<Statement::Update>(), params, txn);
    case Statement::Kind::Delete:
      return exec_delete(db, *stmt.as<Statement::Delete>(), params, txn);
    case Statement::Kind::Select:
      return exec_select(db, *stmt.as<Statement::Select>(), params, txn);
    default:
      return base::err(DbError::unsupported("Transaction control outside the handle"));
  }
}

}  // namespace db_engine
