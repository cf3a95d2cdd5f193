/*
 * Runs the schema script through the engine, discarding the statement results and passing on only
 * an error.
 */
#include "session/session_schema.h"

#include "session/session_sql.h"

namespace session_engine {

db_engine::DbResult<void> create_schema(db_engine::VeltoDB& db) {
  auto r = db.execute(sql::kSchema);
  if (!r.ok()) return base::err(std::move(r).error());
  return {};
}

}  // namespace session_engine
