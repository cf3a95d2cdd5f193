/*
 * Carries out the embedded backend's writes, transaction steps and schema creation directly on the
 * database it owns, reporting only success or the error.
 */
#include "session/store_backend.h"

#include "session/session_schema.h"
#include "session/session_sql.h"

namespace session_engine {

// Goes through the virtual write(), so a backend that queues a transaction's writes creates the
// table only at commit().
db_engine::DbResult<void> StoreBackend::create_key_table() {
  return write(sql::kKeySchema, {});
}

namespace {
// Drops the rows of a success; an error is moved out unchanged, so callers can still test its
// kind.
db_engine::DbResult<void> ran(db_engine::DbResult<db_engine::QueryResult> r) {
  if (!r.ok()) return base::err(std::move(r).error());
  return {};
}
}  // namespace

db_engine::DbResult<void> VeltoBackend::write(std::string_view sql,
                                              const std::vector<db_engine::Value>& params) {
  return ran(db_->execute_params(sql, params));
}
db_engine::DbResult<void> VeltoBackend::begin() {
  return ran(db_->execute(sql::kBegin));
}
db_engine::DbResult<void> VeltoBackend::commit() {
  return ran(db_->execute(sql::kCommit));
}
db_engine::DbResult<void> VeltoBackend::rollback() {
  return ran(db_->execute(sql::kRollback));
}

db_engine::DbResult<void> VeltoBackend::run_schema() {
  return create_schema(*db_);
}

}  // namespace session_engine
