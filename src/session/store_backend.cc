#include "session/store_backend.h"

#include "session/session_schema.h"
#include "session/session_sql.h"

namespace session_engine {

db_engine::DbResult<void> StoreBackend::create_key_table() {
  BASE_TRY(execute(sql::kKeySchema));
  return {};
}

db_engine::DbResult<void> VeltoBackend::run_schema() {
  return run_session_migrations(*db_);
}

}  // namespace session_engine
