/*
 * Creates the embedded store's tables through the shared migration function.
 */
#include "session/store_backend.h"

#include "session/session_schema.h"

namespace session_engine {

db_engine::DbResult<void> VeltoBackend::run_schema() {
  return run_session_migrations(*db_);
}

}  // namespace session_engine
