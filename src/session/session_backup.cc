// The online backup of a file store: db/engine/backup.h does the copying;
// here it runs beside the store's other work. Each step that reads the
// database (fixing the snapshot, each take of rows, letting the snapshot go)
// takes the database lock as a foreground caller does, so a flush hands the
// lock over between two of its spells and waits for one take at most; the
// rows are written to the copy without the lock.
#include <utility>

#include "session/session_engine.h"
#include "session/session_engine_internal.h"

namespace session_engine {

namespace {

constexpr const char* kServerStore =
    "Backup refused: this store is on a PostgreSQL server; back up its database with the "
    "server's own tools (pg_dump, or pg_basebackup for the whole server)";
constexpr const char* kClosed = "Backup stopped: the store was closed";

}  // namespace

void SessionEngine::stop_backups() {
  std::unique_lock<std::mutex> l(backup_mu_);
  backups_stopped_ = true;
  backup_cv_.wait(l, [&] { return backups_ == 0; });
}

SessionResult<db_engine::BackupStats> SessionEngine::backup(const std::string& destination,
                                                            const std::function<void()>& started) {
  if (!velto_) return base::err(db_err(db_engine::DbError::unsupported(kServerStore)));
  {
    std::lock_guard<std::mutex> l(backup_mu_);
    if (backups_stopped_) return base::err(db_err(db_engine::DbError::conflict(kClosed)));
    ++backups_;
  }
  struct Running {
    SessionEngine& e;
    ~Running() {
      std::lock_guard<std::mutex> l(e.backup_mu_);
      --e.backups_;
      e.backup_cv_.notify_all();
    }
  } running{*this};

  // The handle's page size is all create() reads: fixed at open.
  auto created = db_engine::Backup::create(*velto_, destination);
  if (!created.ok()) return base::err(db_err(std::move(created).error()));
  db_engine::Backup& b = **created;
  {
    auto db_lock = db_mu_.lock();
    b.pin(*velto_);
  }
  if (started) started();
  auto unpin = [&] {
    auto db_lock = db_mu_.lock();
    b.unpin(*velto_);
  };
  for (bool more = true; more;) {
    if (backups_stopped_) {
      unpin();
      return base::err(db_err(db_engine::DbError::conflict(kClosed)));
    }
    auto taken = [&] {
      auto db_lock = db_mu_.lock();
      return b.take(*velto_);
    }();
    auto written = taken.ok() ? b.write() : db_engine::DbResult<void>(base::err(taken.error()));
    if (!written.ok()) {
      unpin();
      return base::err(db_err(std::move(written).error()));
    }
    more = *taken;
  }
  unpin();
  auto stats = b.finish();
  if (!stats.ok()) return base::err(db_err(std::move(stats).error()));
  return *stats;
}

}  // namespace session_engine
