// Statement executors: what one DDL, DML or SELECT statement does to the
// catalog, inside the transaction `txn` that the handle gives it. Row
// changes go through Database::append_version/mark_deleted so that they can
// be undone; DDL statements check everything before they change anything.
// Transaction control (BEGIN, COMMIT, ...) is the handle's, not these.
#pragma once

#include <cstdint>
#include <span>

#include "db/engine/database.h"
#include "db/engine/velto_db.h"
#include "db/sql/ast.h"

namespace db_engine {

DbResult<QueryResult> exec_stmt(Database& db, const Statement& stmt, std::span<const Value> params,
                                uint64_t txn);

DbResult<QueryResult> exec_create_table(Database& db, const Statement::CreateTable& s);
DbResult<QueryResult> exec_drop_table(Database& db, const Statement::DropTable& s);
DbResult<QueryResult> exec_alter_table(Database& db, const Statement::AlterTable& s);
DbResult<QueryResult> exec_create_index(Database& db, const Statement::CreateIndex& s,
                                        uint64_t txn);
DbResult<QueryResult> exec_drop_index(Database& db, const Statement::DropIndex& s);

DbResult<QueryResult> exec_insert(Database& db, const Statement::Insert& s,
                                  std::span<const Value> params, uint64_t txn);
DbResult<QueryResult> exec_update(Database& db, const Statement::Update& s,
                                  std::span<const Value> params, uint64_t txn);
DbResult<QueryResult> exec_delete(Database& db, const Statement::Delete& s,
                                  std::span<const Value> params, uint64_t txn);

DbResult<QueryResult> exec_select(Database& db, const Statement::Select& s,
                                  std::span<const Value> params, uint64_t txn);

}  // namespace db_engine
