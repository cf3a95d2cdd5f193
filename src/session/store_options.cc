/*
 * Overrides two fields of otherwise default database options.
 */
#include "session/store_options.h"

#include <utility>

namespace session_engine {

db_engine::VeltoDBOptions file_store_options(std::string path) {
  db_engine::VeltoDBOptions o;
  // The by-value parameter can be moved, saving a copy.
  o.path = std::move(path);
  o.background_promote = true;
  return o;
}

}  // namespace session_engine
