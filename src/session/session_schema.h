// The session store's schema: nine tables and three indexes created by one
// script of IF NOT EXISTS statements (session_sql.h), run at every open.
#pragma once

#include "db/common/db_error.h"
#include "db/engine/velto_db.h"

namespace session_engine {

// Creates the tables and indexes that are missing: the schema script in one
// execute call; a failing statement's error is returned unchanged
// (statements before it stay applied).
db_engine::DbResult<void> create_schema(db_engine::VeltoDB& db);

}  // namespace session_engine
