// StoreFiles: the bytes of a store's two files (the page file at the store
// path and the log beside it), read once through read-only descriptors.
// Every command works on these copies; only salvage (salvage_command.cc)
// writes a store, under the store's lock, and copy reads one under it.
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

// The lock a process that opens the store holds (an exclusive flock on the
// page file), held by this object until it is destroyed.
class StoreLock {
 public:
  explicit StoreLock(int fd) : fd_(fd) {}
  StoreLock(StoreLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock();

 private:
  int fd_;
};

struct LockFailure {
  bool in_use = false;  // another open of the store holds the lock
  std::string text;     // the path and the reason
};

// Takes the lock of the existing page file at `store_path` (opened
// read-only, so nothing is created or changed), without waiting.
base::Result<StoreLock, LockFailure> lock_store(const std::string& store_path);

}  // namespace velto
