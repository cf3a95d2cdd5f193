// The database options a session store opens its file with.
#pragma once

#include <string>

#include "db/engine/velto_db.h"

namespace session_engine {

// A store in a file of the real file system: the database's defaults
// (velto_db.h), with the automatic checkpoint's last step handed to a helper
// thread, which the POSIX file environment allows.
db_engine::VeltoDBOptions file_store_options(std::string path);

}  // namespace session_engine
