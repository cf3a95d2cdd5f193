// Backup: a consistent copy of an open database, taken while its users go on
// reading and writing it.
//
// The copy is the database as one snapshot saw it: pin() fixes that snapshot
// (every transaction committed by then, none that commits later), and the
// rows it sees are then copied in short takes, each under the lock the
// handle's users share and each bounded (a few hundred rows, half a MiB of
// values), with the writing done between them without the lock. While a
// backup is pinned the handle keeps the row versions the snapshot may still
// need: checkpoints do not prune dead versions (they write them with their
// marks, as they do while a transaction is open), and the first checkpoint
// after unpin() prunes them.
//
// The copy is a fresh page file, written the way a checkpoint lays out a
// snapshot (page 0 the header, the snapshot text in pages 1..n) and holding
// only the versions the snapshot sees, with no log: opening it creates an
// empty log, and it opens with whatever opens the original (the same
// KeyProvider when the original's snapshot is sealed). It is written under a
// temporary name beside the destination (destination + ".backup-" + 16 hex
// digits + ".tmp", mode 0600), synced, renamed into place without replacing
// anything (a destination that appeared meanwhile is refused) and the
// directory synced: a crash at any point leaves no file under the
// destination's name, at most the temporary one. A destination that exists,
// or beside which a log exists, is refused before anything is written.
//
// Use: create() (no lock needed), pin() under the lock, then take() under the
// lock and write() without it until take() says it is done, unpin() under
// the lock (always, also when the backup is abandoned), finish() without it.
// Dropping the object before finish() removes the temporary file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "db/common/db_error.h"
#include "db/engine/velto_db.h"

namespace db_engine {

struct BackupStats {
  uint64_t rows = 0;   // rows copied (every table)
  uint64_t bytes = 0;  // length of the page file written
  uint64_t takes = 0;  // spells under the lock
  // The longest take(): how long the backup held the caller's lock at once.
  std::chrono::nanoseconds longest_take{0};
};

class Backup {
 public:
  // Bounds of one take().
  static constexpr size_t kTakeRows = 512;
  static constexpr size_t kTakeBytes = size_t(512) << 10;
  static constexpr size_t kTakeScanned = 4096;

  // Creates the temporary file beside `destination` (its directory made when
  // missing). Reads only what the handle fixed at open (its page size); the
  // lock is not needed.
  static DbResult<std::unique_ptr<Backup>> create(const VeltoDB& db,
                                                  const std::string& destination);
  ~Backup();
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // Under the lock: fixes the snapshot the copy holds.
  void pin(VeltoDB& db);
  // Under the lock: the next rows the snapshot sees, held for write(). True
  // while more remain to be taken. Fails when a table of the snapshot was
  // dropped meanwhile.
  DbResult<bool> take(VeltoDB& db);
  // Without the lock: writes what the last take() held.
  DbResult<void> write();
  // Under the lock: lets the handle prune again. Idempotent.
  void unpin(VeltoDB& db);
  // Without the lock, after unpin(): the rest of the file, the sync and the
  // rename into place.
  DbResult<BackupStats> finish();

 private:
  struct State;
  explicit Backup(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A whole backup of a handle that no other thread uses meanwhile.
DbResult<BackupStats> backup_database(VeltoDB& db, const std::string& destination);

}  // namespace db_engine
