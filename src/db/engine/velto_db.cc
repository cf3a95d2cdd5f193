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

DbResult<std::unique_ptr<VeltoDB>> VeltoDB::open(VeltoDBOptions options) {
  auto db = std::make_unique<Database>();
  db->path = options.path;
  db->page_size = options.page_size;
  db->key_provider = std::move(options.key_provider);
  db->skip_fsync = options.skip_fsync;
  db->replay_wal = options.replay_wal;
  db->auto_checkpoint = options.auto_checkpoint;
  db->auto_checkpoint_snapshot_ratio = options.auto_checkpoint_snapshot_ratio;
  db->background_promote = options.background_promote;
  db->env_holder = std::move(options.file_env);
  db->env = db->env_holder ? db->env_holder.get() : &FileEnv::posix();

  BASE_ASSIGN_OR_RETURN(Pager pager, Pager::open(*db->env, db->path, db->page_size));
  db->pager.emplace(std::move(pager));
  db->buffer_pool.emplace(std::max<size_t>(4, options.buffer_pool_pages));
  // A staged snapshot's trailer names the Checkpoint record of a log restart
  // that a crash may have torn: the log's damage rule needs it.
  BASE_ASSIGN_OR_RETURN(std::optional<StagedSnapshot> staged,
                        find_staged_snapshot(db->pager->file(), db->page_size));
  BASE_ASSIGN_OR_RETURN(WalManager wal,
                        WalManager::open(*db->env, db->path, staged ? staged->lsn : 0));
  db->wal.emplace(std::move(wal));

  std::unique_ptr<VeltoDB> handle(new VeltoDB(std::move(db)));
  Database& d = handle->state();
  if (options.open_check)
    d.open_check = [h = handle.get(), check = std::move(options.open_check)]() {
      return check(*h);
    };
  // Loading the last snapshot and replaying the log (recovery.cc); replay
  // runs the check before its checkpoint, and here it runs when replay did not.
  BASE_TRY(d.load_snapshot());
  BASE_TRY(d.replay_log());
  if (d.open_check) BASE_TRY(std::exchange(d.open_check, nullptr)());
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

DbResult<QueryResult> Database::execute_statements(std::string_view sql,
                                                   std::span<const Value> params, bool log) {
  BASE_ASSIGN_OR_RETURN(auto prep, prepare(sql));
  const bool several = prep->statements.size() > 1;
  const bool text_mutating = !several && prep->text_mutating;
  // The parameters' JSON text, written once and only when something is logged.
  std::optional<std::string> params_text;
  auto params_json = [&]() -> const std::string& {
    if (!params_text) params_text = values_to_json(params);
    return *params_text;
  };
  QueryResult result;

  for (size_t i = 0; i < prep->statements.size(); ++i) {
    const Statement& stmt = prep->statements[i];
    switch (stmt.kind()) {
      case Statement::Kind::Begin: {
        if (current_txn)
          return base::err(DbError::conflict("Nested BEGIN not supported; use SAVEPOINT"));
        uint64_t id = txn_manager.begin();
        current_txn = id;
        pending_wal.clear();
        savepoints.clear();
        undo.clear();
        // Not forced: a Begin alone restores nothing, and the Commit's data
        // sync forces it together with the transaction's statements.
        if (log) BASE_TRY(this->log(WalPayload{WalPayload::Begin{id}}, false));
        result = QueryResult{};
        continue;
      }
      case Statement::Kind::Commit: {
        if (!current_txn) return base::err(DbError::conflict("No active transaction to COMMIT"));
        uint64_t id = *current_txn;
        current_txn.reset();
        std::vector<PendingSql> pending = std::move(pending_wal);
        pending_wal.clear();
        savepoints.clear();
        if (log) {
          hold_log_for_commit();
          DbResult<void> w;
          for (auto& p : pending) {
            w = this->log(
                WalPayload{WalPayload::Sql{id, std::move(p.sql), std::move(p.params_json)}}, false);
            if (!w.ok()) break;
          }
          if (w.ok()) w = this->log(WalPayload{WalPayload::Commit{id}}, false);
          if (w.ok()) w = commit_durably();
          if (!w.ok()) {
            release_log_hold();
            // The transaction stays neither committed nor rolled back, so no
            // later snapshot sees its changes; taking them out of the rows
            // keeps the indexes in step with what is visible.
            rollback_txn_rows();
            return base::err(std::move(w).error());
          }
        }
        txn_manager.commit(id);
        undo.clear();
        result = QueryResult{};
        continue;
      }
      case Statement::Kind::Rollback: {
        const auto& rb = *stmt.as<Statement::Rollback>();
        if (rb.savepoint) {
          auto at = find_savepoint(savepoints, *rb.savepoint);
          if (!at) return base::err(missing_savepoint(*rb.savepoint));
          const SavepointRecord& rec = savepoints[*at];
          catalog = rec.catalog;
          ++catalog_version;
          pending_wal.resize(rec.pending_wal_len);
          undo.resize(rec.undo_len);
          savepoints.resize(*at + 1);
          result = QueryResult{};
          continue;
        }
        if (!current_txn) return base::err(DbError::conflict("No active transaction to ROLLBACK"));
        uint64_t id = *current_txn;
        current_txn.reset();
        rollback_txn_rows();
        txn_manager.rollback(id);
        std::vector<PendingSql> pending = std::move(pending_wal);
        pending_wal.clear();
        savepoints.clear();
        if (log) {
          BASE_TRY(this->log(WalPayload{WalPayload::Rollback{id}}, true));
          // Definitions survive a rollback in memory; they are logged as a
          // transaction of their own so that they survive a restart too.
          std::vector<PendingSql> defs;
          for (auto& p : pending)
            if (p.definition) defs.push_back(std::move(p));
          if (!defs.empty()) {
            uint64_t d = txn_manager.begin();
            DbResult<void> w = this->log(WalPayload{WalPayload::Begin{d}}, false);
            for (auto& p : defs) {
              if (!w.ok()) break;
              w = this->log(
                  WalPayload{WalPayload::Sql{d, std::move(p.sql), std::move(p.params_json)}},
                  false);
            }
            if (w.ok()) w = this->log(WalPayload{WalPayload::Commit{d}}, true);
            if (!w.ok()) return base::err(std::move(w).error());
            txn_manager.commit(d);
          }
        }
        result = QueryResult{};
        continue;
      }
      case Statement::Kind::Savepoint: {
        if (!current_txn)
          return base::err(DbError::conflict("SAVEPOINT requires active transaction"));
        savepoints.push_back(SavepointRecord{stmt.as<Statement::Savepoint>()->name, catalog,
                                             pending_wal.size(), undo.size()});
        result = QueryResult{};
        continue;
      }
      case Statement::Kind::Release: {
        const std::string& name = stmt.as<Statement::Release>()->name;
        auto at = find_savepoint(savepoints, name);
        if (!at) return base::err(missing_savepoint(name));
        savepoints.resize(*at);
        result = QueryResult{};
        continue;
      }
      default:
        break;
    }

    const bool autocommit = !current_txn;
    if (autocommit) undo.clear();
    const uint64_t txn = autocommit ? txn_manager.begin() : *current_txn;
    const size_t mark = undo.size();
    scan_plan = &prep->scan_plans[i];
    auto r = exec_stmt(*this, stmt, params, txn);
    scan_plan = nullptr;
    if (is_definition(stmt)) ++catalog_version;
    if (!r.ok()) {
      // A failed statement leaves nothing behind, in either mode: the log
      // will not hold it, so memory must not either.
      undo_to(mark);
      if (autocommit) txn_manager.rollback(txn);
      return base::err(std::move(r).error());
    }
    const bool logged = log && (several ? stmt.kind() != Statement::Kind::Select : text_mutating);
    const std::string& text = several ? prep->statement_sql[i] : prep->sql;
    if (autocommit) {
      if (logged) {
        hold_log_for_commit();
        DbResult<void> w = this->log(WalPayload{WalPayload::Begin{txn}}, false);
        if (w.ok()) w = this->log(WalPayload{WalPayload::Sql{txn, text, params_json()}}, false);
        if (w.ok()) w = this->log(WalPayload{WalPayload::Commit{txn}}, false);
        if (w.ok()) w = commit_durably();
        if (!w.ok()) {
          release_log_hold();
          rollback_txn_rows();  // as for COMMIT above; the id stays active
          return base::err(std::move(w).error());
        }
      }
      txn_manager.commit(txn);
      undo.clear();
    } else if (logged) {
      // A text of one statement hands its parameters' JSON over; the
      // statements of a longer text share it.
      params_json();
      std::string json = several ? *params_text : std::move(*params_text);
      if (!several) params_text.reset();
      pending_wal.push_back(PendingSql{text, std::move(json), is_definition(stmt)});
    }
    result = std::move(r).value();
  }
  if (log) BASE_TRY(maybe_auto_checkpoint());
  return result;
}

}  // namespace db_engine
