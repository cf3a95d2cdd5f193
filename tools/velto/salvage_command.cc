// velto salvage: makes a store whose log is damaged openable again, keeping
// the records that precede the damage.
//
// The only command that writes. It takes the store's lock first (a store in
// use is refused), moves the damaged log aside under a name of its own,
// writes the intact records before the damage as the new log (synced, with
// its directory), then lets the engine open the store, which replays them
// into the page file and checkpoints. A sealed snapshot cannot be loaded
// without its key: the new log is then left for the store's next open.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "db/engine/velto_db.h"
#include "db/storage/file_env.h"
#include "db/storage/pager.h"
#include "db/storage/wal.h"
#include "velto/commands.h"
#include "velto/log_view.h"
#include "velto/page_file_view.h"
#include "velto/text_escape.h"

namespace velto {

namespace {

int fail(Output& o, const std::string& text) {
  o.err += "velto salvage: " + text + "\n";
  return kExitFault;
}

// The first of PATH.damaged, PATH.damaged.1, ... that does not exist.
std::string aside_name(db_engine::FileEnv& env, const std::string& log_path) {
  std::string name = log_path + ".damaged";
  for (int i = 1; env.exists(name); ++i) name = log_path + ".damaged." + std::to_string(i);
  return name;
}

// Under the store's lock: moves the damaged log aside and writes the intact
// records before the damage as the new log. Returns the exit code when that
// fails, nullopt when the new log is in place.
std::optional<int> replace_log(const StoreFiles& files, const LogScan& log, Output& o) {
  db_engine::FileEnv& env = db_engine::FileEnv::posix();
  // One owner at a time: the engine's own lock, held while the log moves.
  auto lock_file = env.open_file(files.db_path);
  if (!lock_file.ok())
    return fail(o,
                "cannot open " + printable(files.db_path) + ": " + lock_file.error().to_string());
  auto locked = lock_file->file->try_lock();
  if (!locked.ok()) return fail(o, locked.error().to_string());
  if (!*locked)
    return fail(o, db_engine::store_in_use(files.db_path).detail() + "; close it first");
  // The files may have changed since they were read: salvage only what was checked.
  auto now = read_store_files(files.db_path);
  if (!now.ok() || now->db != files.db || now->log != files.log)
    return fail(o, "the store changed while it was read; run salvage again");

  const std::string aside = aside_name(env, files.log_path);
  if (std::rename(files.log_path.c_str(), aside.c_str()) != 0)
    return fail(o, "cannot move the log to " + printable(aside) + ": " + std::strerror(errno));
  auto written = [&]() -> db_engine::DbResult<void> {
    BASE_ASSIGN_OR_RETURN(db_engine::OpenedFile fresh,
                          db_engine::open_durable(env, files.log_path));
    BASE_TRY(fresh.file->write_at(0, base::ByteView(*files.log).subspan(0, log.good_end)));
    BASE_TRY(fresh.file->sync_all());
    return env.sync_dir(db_engine::parent_dir(files.log_path));
  }();
  if (!written.ok())
    return fail(o, "cannot write the new log " + printable(files.log_path) + ": " +
                       written.error().to_string() + " (the damaged log is kept as " +
                       printable(aside) + ")");
  o.out += "damaged log moved to " + printable(aside) + "\n";
  o.out += "new log: the " + std::to_string(log.frames.size()) +
           (log.frames.size() == 1 ? " record" : " records") +
           " before the damage at byte offset " + std::to_string(log.good_end) + " (" +
           std::to_string(log.later_intact) +
           " intact records after it are left in the damaged log)\n";
  return std::nullopt;
}

// Opens the store so that the engine replays the new log into the page file,
// then checkpoints; a sealed snapshot leaves that to the store's next open.
int replay_new_log(const StoreFiles& files, const PageFileHeader& h, const LogScan& log,
                   Output& o) {
  std::vector<db_engine::WalRecord> records;
  for (const auto& f : log.frames) records.push_back(f.record);
  auto staging = find_staging(files.db, h, records);
  auto snap = staging.ok() ? collect_snapshot(files.db, h, staging.value())
                           : base::Result<SnapshotBytes, std::string>(base::err(staging.error()));
  if (snap.ok() && snap->kind == SnapshotKind::Sealed) {
    o.out += "the snapshot is sealed: the store's next open (with its key) replays the new log\n";
    return kExitOk;
  }
  db_engine::VeltoDBOptions options;
  options.path = files.db_path;
  options.page_size = h.page_size;
  options.replay_wal = true;
  options.auto_checkpoint = true;
  auto db = db_engine::VeltoDB::open(std::move(options));
  if (!db.ok()) return fail(o, "the store does not open after salvage: " + db.error().to_string());
  auto cp = db.value()->checkpoint();
  if (!cp.ok()) return fail(o, "the checkpoint after salvage failed: " + cp.error().to_string());
  o.out += "replayed into the page file and checkpointed: the store opens\n";
  return kExitOk;
}

}  // namespace

int run_salvage(const StoreFiles& files, Output& o) {
  auto header = read_header(files.db);
  if (!header.ok()) return fail(o, header.error());
  const PageFileHeader& h = header.value();
  if (!files.log) {
    o.out += "nothing to salvage: the store has no log\n";
    return kExitOk;
  }
  const LogScan log = scan_log(*files.log, staged_trailer_lsn(files.db, h));
  if (!log.fault_blocks_open) {
    o.out += "nothing to salvage: the store opens as it is" +
             (log.fault ? " (" + *log.fault + ")" : std::string()) + "\n";
    return kExitOk;
  }
  if (auto rc = replace_log(files, log, o)) return *rc;
  return replay_new_log(files, h, log, o);
}

}  // namespace velto
