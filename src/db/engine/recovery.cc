// Recovery steps of open: loading the last catalog snapshot and replaying
// the committed tail of the log. NOT IMPLEMENTED YET: until they are, open
// refuses a database that holds a snapshot or logged statements (Unsupported)
// rather than presenting it as empty.
#include "db/engine/database.h"

namespace db_engine {

DbResult<void> Database::load_snapshot() {
  if (pager->page_count() >= 2)
    return base::err(DbError::unsupported("Loading a catalog snapshot is not implemented yet"));
  return {};
}

DbResult<void> Database::replay_log() {
  if (!replay_wal) return {};
  BASE_ASSIGN_OR_RETURN(auto records, wal->read_all());
  for (const auto& r : records)
    if (std::holds_alternative<WalPayload::Sql>(r.payload.v))
      return base::err(DbError::unsupported("Log replay is not implemented yet"));
  return {};
}

}  // namespace db_engine
