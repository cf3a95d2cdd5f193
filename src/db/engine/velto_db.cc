// The handle's entry points: open, prepare, and execute_internal with its
// transaction control and logging.
//
// Logging. A text holding one statement is logged as it was given (when
// is_mutating says so). A text holding several is logged statement by
// statement: each successful statement other than SELECT is logged with its
// own text, so replay runs every change exactly once, also when the text
// starts with SELECT, and a statement that failed leaves no record.
#include "db/engine/velto_db.h"

#include <algorithm>
#include <utility>

#include "db/engine/checkpoint.h"
#include "db/engine/database.h"
#include "db/engine/executor.h"
#include "db/engine/statement_text.h"
#include "db/sql/eval.h"
#include "db/sql/value_json.h"

namespace db_engine {

VeltoDB::VeltoDB(std::unique_ptr<Database> db) : db_(std::move(db)) {}
VeltoDB::~VeltoDB() = default;

Database& state_of(VeltoDB& handle) {
  return *handle.db_;
}
const Database& state_of(const VeltoDB& handle) {
  return *handle.db_;
}

DbResult<std::unique_ptr<VeltoDB>> VeltoDB::open(VeltoDBOptions options) {
  auto db = std::make_unique<Database>();
  db->page_size = options.page_size;
  db->key_provider = std::move(options.key_provider);
  db->skip_fsync = options.skip_fsync;
  db->replay_wal = options.replay_wal;
  db->auto_checkpoint = options.auto_checkpoint;
  db->auto_checkpoint_snapshot_ratio = options.auto_checkpoint_snapshot_ratio;
  db->background_promote = options.background_promote;
  db->env_holder = std::move(options.file_env);
  db->env = db->env_holder ? db->env_holder.get() : &FileEnv::posix();
  // A page file named through a symbolic link is the file the link leads
  // to, and its log lies beside that file, whatever name the link has.
  BASE_ASSIGN_OR_RETURN(db->path, db->env->real_path(options.path));

  BASE_ASSIGN_OR_RETURN(Pager pager, Pager::open(*db->env, db->path, db->page_size));
  db->pager.emplace(std::move(pager));
  db->buffer_pool.emplace(std::max<size_t>(4, options.buffer_pool_pages));
  // A staged snapshot's trailer names the Checkpoint record of a log restart
  // that a crash may have torn: the log's damage rule needs it.
  BASE_ASSIGN_OR_RETURN(std::optional<StagedSnapshot> staged,
                        find_staged_snapshot(db->pager->file(), db->page_size));
  BASE_ASSIGN_OR_RETURN(
      WalManager wal,
      WalManager::open(*db->env, db->path, staged ? staged->lsn : 0, db->pager->store_id()));
  const bool new_identity = db->pager->store_id() && !db->pager->made() && wal.opened_empty();
  db->wal.emplace(std::move(wal));

  std::unique_ptr<VeltoDB> handle(new VeltoDB(std::move(db)));
  Database& d = *handle->db_;
  if (options.open_check)
    d.open_check = [h = handle.get(), check = std::move(options.open_check)]() {
      return check(*h);
    };
  // Loading the last snapshot and replaying the log (recovery.cc); replay
  // runs the check before its checkpoint, and here it runs when replay did not.
  BASE_TRY(d.load_snapshot());
  BASE_TRY(d.replay_log());
  if (d.open_check) BASE_TRY(std::exchange(d.open_check, nullptr)());
  if (new_identity && d.wal->size() == 0) {
    // The page file has had a log, and this one holds no record: the log
    // that held its records, if any, lies elsewhere (under another name of
    // the page file, a hard link) or is gone. From here on the page file
    // carries a new identity, so that such a log, if it is ever found
    // beside it, is refused rather than replayed over a newer snapshot.
    // Written once the open has succeeded (a refused passphrase, say,
    // leaves the files as they were), and before anything is logged.
    BASE_TRY(finish_background_promote(d));
    const StoreId fresh = StoreId::random();
    BASE_TRY(d.pager->write_store_id(fresh));
    d.wal->set_store_id(fresh);
  }
  return handle;
}

DbResult<QueryResult> VeltoDB::execute(std::string_view sql) {
  return db_->execute_internal(sql, {}, true);
}

DbResult<QueryResult> VeltoDB::execute_params(std::string_view sql,
                                              const std::vector<Value>& params) {
  return db_->execute_internal(sql, params, true);
}

DbResult<QueryResult> VeltoDB::execute_internal(std::string_view sql,
                                                const std::vector<Value>& params, bool log) {
  return db_->execute_internal(sql, params, log);
}

DbResult<void> VeltoDB::checkpoint() {
  return db_->checkpoint();
}

uint64_t VeltoDB::auto_checkpoint_log_bytes() const {
  return db_->auto_checkpoint_log_bytes();
}

uint64_t VeltoDB::log_bytes() const {
  return db_->wal ? db_->wal->size() : 0;
}

void VeltoDB::begin_commit_group() {
  db_->commit_group = true;
  db_->group_sync_owed = false;
}

DbResult<void> VeltoDB::end_commit_group() {
  Database& d = *db_;
  d.commit_group = false;
  if (!d.group_sync_owed) return {};
  d.group_sync_owed = false;
  // Records a checkpoint dropped are in its snapshot; the rest are synced.
  return d.wal->sync();
}

bool VeltoDB::in_transaction() const {
  return db_->current_txn.has_value();
}

DbResult<std::shared_ptr<const PreparedStatement>> Database::prepare(std::string_view sql) {
  if (!prepared.empty()) {
    auto it = prepared.find(sql);
    if (it != prepared.end()) return it->second;
  }
  BASE_ASSIGN_OR_RETURN(ParsedText parsed, parse_sql_text(sql));
  auto ps = std::make_shared<PreparedStatement>();
  ps->sql = std::string(sql);
  ps->statements = std::move(parsed.statements);
  ps->statement_sql = std::move(parsed.statement_sql);
  ps->text_mutating = is_mutating(sql);
  ps->scan_plans.resize(ps->statements.size());
  // A full cache is neither evicted nor grown: later texts are parsed anew.
  if (prepared.size() < PREPARED_CACHE_CAPACITY) prepared.emplace(ps->sql, ps);
  return std::shared_ptr<const PreparedStatement>(std::move(ps));
}

namespace {

bool is_definition(const Statement& s) {
  switch (s.kind()) {
    case Statement::Kind::CreateTable:
    case Statement::Kind::DropTable:
    case Statement::Kind::AlterTable:
    case Statement::Kind::CreateIndex:
    case Statement::Kind::DropIndex:
      return true;
    default:
      return false;
  }
}

std::optional<size_t> find_savepoint(const std::vector<SavepointRecord>& sps,
                                     const std::string& name) {
  for (size_t i = sps.size(); i-- > 0;)
    if (sps[i].name == name) return i;
  return std::nullopt;
}

DbError missing_savepoint(const std::string& name) {
  return DbError::not_found("Savepoint '" + name + "' not found");
}

}  // namespace

DbResult<QueryResult> Database::execute_internal(std::string_view sql,
                                                 std::span<const Value> params, bool log) {
  DbResult<QueryResult> r = execute_statements(sql, params, log);
  if (commit_sync_owed) {
    // No checkpoint emptied the log after the commit (none was due at the
    // end, or it failed): the log itself must hold the commit on disk.
    commit_sync_owed = false;
    DbResult<void> s = wal->sync();
    if (!s.ok() && r.ok()) return base::err(std::move(s).error());
  }
  return r;
}

namespace {

// The parameters' JSON text, written once and only when something is logged.
class ParamsJson {
 public:
  explicit ParamsJson(std::span<const Value> params) : params_(params) {}
  const std::string& get() {
    if (!text_) text_ = values_to_json(params_);
    return *text_;
  }
  // For a statement held for its transaction's Commit: a text of one
  // statement hands the JSON over; the statements of a longer text share it.
  std::string take(bool shared) {
    get();
    if (shared) return *text_;
    std::string json = std::move(*text_);
    text_.reset();
    return json;
  }

 private:
  std::span<const Value> params_;
  std::optional<std::string> text_;
};

// The log records of one transaction `id`: Begin (when `with_begin`), its
// statements (`each_sql` appends them), then Commit, forced when
// `force_commit`. A failed append ends the sequence.
template <typename EachSql>
DbResult<void> log_transaction(Database& db, uint64_t id, bool with_begin, EachSql&& each_sql,
                               bool force_commit) {
  if (with_begin) BASE_TRY(db.log(WalPayload{WalPayload::Begin{id}}, false));
  BASE_TRY(each_sql());
  return db.log(WalPayload{WalPayload::Commit{id}}, force_commit);
}

// Appends one Sql record per held statement, moving their texts out.
DbResult<void> log_held(Database& db, uint64_t id, std::vector<PendingSql>& held) {
  for (auto& p : held)
    BASE_TRY(
        db.log(WalPayload{WalPayload::Sql{id, std::move(p.sql), std::move(p.params_json)}}, false));
  return {};
}

// Logs a committing transaction and makes it durable (commit_durably). When
// that fails the transaction stays neither committed nor rolled back, so no
// later snapshot sees its changes; taking them out of the rows keeps the
// indexes in step with what is visible.
template <typename EachSql>
DbResult<void> log_commit(Database& db, uint64_t id, bool with_begin, EachSql&& each_sql) {
  db.hold_log_for_commit();
  DbResult<void> w = log_transaction(db, id, with_begin, each_sql, false);
  if (w.ok()) w = db.commit_durably();
  if (!w.ok()) {
    db.release_log_hold();
    db.rollback_txn_rows();
  }
  return w;
}

DbResult<void> begin_txn(Database& db, bool log) {
  if (db.current_txn)
    return base::err(DbError::conflict("Nested BEGIN not supported; use SAVEPOINT"));
  uint64_t id = db.txn_manager.begin();
  db.current_txn = id;
  db.pending_wal.clear();
  db.savepoints.clear();
  db.undo.clear();
  // Not forced: a Begin alone restores nothing, and the Commit's data
  // sync forces it together with the transaction's statements.
  if (log) BASE_TRY(db.log(WalPayload{WalPayload::Begin{id}}, false));
  return {};
}

DbResult<void> commit_txn(Database& db, bool log) {
  if (!db.current_txn) return base::err(DbError::conflict("No active transaction to COMMIT"));
  uint64_t id = *db.current_txn;
  db.current_txn.reset();
  std::vector<PendingSql> pending = std::move(db.pending_wal);
  db.pending_wal.clear();
  db.savepoints.clear();
  if (log) BASE_TRY(log_commit(db, id, false, [&] { return log_held(db, id, pending); }));
  db.txn_manager.commit(id);
  db.undo.clear();
  return {};
}

DbResult<void> rollback_to_savepoint(Database& db, const std::string& name) {
  auto at = find_savepoint(db.savepoints, name);
  if (!at) return base::err(missing_savepoint(name));
  const SavepointRecord& rec = db.savepoints[*at];
  db.catalog = rec.catalog;
  ++db.catalog_version;
  db.pending_wal.resize(rec.pending_wal_len);
  db.undo.resize(rec.undo_len);
  db.savepoints.resize(*at + 1);
  return {};
}

DbResult<void> rollback_txn(Database& db, bool log) {
  if (!db.current_txn) return base::err(DbError::conflict("No active transaction to ROLLBACK"));
  uint64_t id = *db.current_txn;
  db.current_txn.reset();
  db.rollback_txn_rows();
  db.txn_manager.rollback(id);
  std::vector<PendingSql> pending = std::move(db.pending_wal);
  db.pending_wal.clear();
  db.savepoints.clear();
  if (!log) return {};
  BASE_TRY(db.log(WalPayload{WalPayload::Rollback{id}}, true));
  // Definitions survive a rollback in memory; they are logged as a
  // transaction of their own so that they survive a restart too.
  std::vector<PendingSql> defs;
  for (auto& p : pending)
    if (p.definition) defs.push_back(std::move(p));
  if (defs.empty()) return {};
  uint64_t d = db.txn_manager.begin();
  BASE_TRY(log_transaction(
      db, d, true, [&] { return log_held(db, d, defs); }, true));
  db.txn_manager.commit(d);
  return {};
}

DbResult<void> add_savepoint(Database& db, const std::string& name) {
  if (!db.current_txn) return base::err(DbError::conflict("SAVEPOINT requires active transaction"));
  db.savepoints.push_back(SavepointRecord{name, db.catalog, db.pending_wal.size(), db.undo.size()});
  return {};
}

DbResult<void> release_savepoint(Database& db, const std::string& name) {
  auto at = find_savepoint(db.savepoints, name);
  if (!at) return base::err(missing_savepoint(name));
  db.savepoints.resize(*at);
  return {};
}

// Runs a transaction-control statement; nullopt for any other statement.
std::optional<DbResult<void>> control_statement(Database& db, const Statement& stmt, bool log) {
  switch (stmt.kind()) {
    case Statement::Kind::Begin:
      return begin_txn(db, log);
    case Statement::Kind::Commit:
      return commit_txn(db, log);
    case Statement::Kind::Rollback: {
      const auto& rb = *stmt.as<Statement::Rollback>();
      return rb.savepoint ? rollback_to_savepoint(db, *rb.savepoint) : rollback_txn(db, log);
    }
    case Statement::Kind::Savepoint:
      return add_savepoint(db, stmt.as<Statement::Savepoint>()->name);
    case Statement::Kind::Release:
      return release_savepoint(db, stmt.as<Statement::Release>()->name);
    default:
      return std::nullopt;
  }
}

// Runs statement `i` of `prep` (not transaction control) in the running
// transaction, or as a transaction of its own (autocommit), and logs it:
// an autocommitted statement at once, one inside a transaction when the
// transaction commits.
DbResult<QueryResult> data_statement(Database& db, const PreparedStatement& prep, size_t i,
                                     std::span<const Value> params, bool log, ParamsJson& json) {
  const Statement& stmt = prep.statements[i];
  const bool several = prep.statements.size() > 1;
  const bool autocommit = !db.current_txn;
  if (autocommit) db.undo.clear();
  const uint64_t txn = autocommit ? db.txn_manager.begin() : *db.current_txn;
  const size_t mark = db.undo.size();
  db.scan_plan = &prep.scan_plans[i];
  auto r = exec_stmt(db, stmt, params, txn);
  db.scan_plan = nullptr;
  if (is_definition(stmt)) ++db.catalog_version;
  if (!r.ok()) {
    // A failed statement leaves nothing behind, in either mode: the log
    // will not hold it, so memory must not either.
    db.undo_to(mark);
    if (autocommit) db.txn_manager.rollback(txn);
    return r;
  }
  const bool logged =
      log && (several ? stmt.kind() != Statement::Kind::Select : prep.text_mutating);
  const std::string& text = several ? prep.statement_sql[i] : prep.sql;
  if (autocommit) {
    if (logged) {
      // On failure the id stays active (log_commit).
      BASE_TRY(log_commit(db, txn, true, [&] {
        return db.log(WalPayload{WalPayload::Sql{txn, text, json.get()}}, false);
      }));
    }
    db.txn_manager.commit(txn);
    db.undo.clear();
  } else if (logged) {
    db.pending_wal.push_back(PendingSql{text, json.take(several), is_definition(stmt)});
  }
  return r;
}

}  // namespace

DbResult<QueryResult> Database::execute_statements(std::string_view sql,
                                                   std::span<const Value> params, bool log) {
  BASE_ASSIGN_OR_RETURN(auto prep, prepare(sql));
  ParamsJson json(params);
  QueryResult result;
  for (size_t i = 0; i < prep->statements.size(); ++i) {
    if (auto control = control_statement(*this, prep->statements[i], log)) {
      BASE_TRY(std::move(*control));
      result = QueryResult{};
      continue;
    }
    BASE_ASSIGN_OR_RETURN(result, data_statement(*this, *prep, i, params, log, json));
  }
  if (log) BASE_TRY(maybe_auto_checkpoint());
  return result;
}

}  // namespace db_engine
