// Checkpoint: writing the catalog snapshot into the page file and emptying
// the log. NOT IMPLEMENTED YET: checkpoint() reports Unsupported, and no
// automatic checkpoint is taken.
#include "db/engine/database.h"

namespace db_engine {

DbResult<void> Database::checkpoint() {
  return base::err(DbError::unsupported("Checkpoint is not implemented yet"));
}

DbResult<void> Database::maybe_auto_checkpoint() { return {}; }

}  // namespace db_engine
