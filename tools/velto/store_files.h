// StoreFiles: the bytes of a store's two files (the page file at the store
// path and the log beside it), read once through read-only descriptors.
// Every command works on these copies; only salvage (salvage_command.cc)
// writes a store, under the store's lock.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace velto {

struct StoreFiles {
  std::string db_path;
  std::string log_path;
  base::Bytes db;                  // the page file (it must exist)
  std::optional<base::Bytes> log;  // nullopt when there is no log file
};

// Reads `path` opened with O_RDONLY. nullopt when the file does not exist;
// an error text (naming the path and the system's reason) for anything else
// that keeps it from being read, a directory included.
base::Result<std::optional<base::Bytes>, std::string> read_file_readonly(const std::string& path);

// Reads the page file at `store_path` (which must exist) and its log.
base::Result<StoreFiles, std::string> read_store_files(const std::string& store_path);

}  // namespace velto
