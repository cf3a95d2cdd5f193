// StoreBackend: the database a session engine keeps its rows in. The engine
// holds its caches, sealing and flush logic itself and reaches its database
// only through this interface: reads and writes (SQL text with $n
// parameters), transactions as calls (begin, commit, rollback), a checkpoint
// and a commit group. Two kinds: the
// embedded database in the store's own files (VeltoBackend, below) and a
// PostgreSQL server (session/pg/pg_backend.h).
//
// Account ownership is the backend's: the engine calls the same methods on
// both kinds and they decide. A shared backend (a server) may be used by
// other handles at the same time. An account is then written by one handle
// at a time: claim() takes it for this handle (and fails, naming the
// account, while another handle holds it), and owns() tells whether this
// handle holds it (its cached records may be served only then). Every
// transaction that writes an account calls fence() after begin(): the
// transaction then commits only if this handle still holds the account's
// claim when it commits, checked by the database in that same transaction,
// so a handle that lost its claim meanwhile can never commit. Other handles
// also create and destroy accounts (others_create_accounts()): an account
// this handle does not know is looked for in the database, and the listing
// is the database's. A backend of one handle owns every account, claims and
// fences nothing, and knows every account from the open.
//
// Not synchronized: the engine calls it under its database lock, except
// owns(), which any thread may call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "db/engine/velto_db.h"

namespace session_engine {

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;

  // Creates the nine tables and three indexes when missing.
  virtual db_engine::DbResult<void> run_schema() = 0;
  // Creates the table of the store's key parameters when missing (inside a
  // transaction, as a statement of it). The embedded declaration by default.
  virtual db_engine::DbResult<void> create_key_table();
  // A statement that only reads, run now and answered with its rows, inside
  // a transaction as well. A backend that holds a transaction's writes until
  // its commit answers from what was committed before the transaction (the
  // engine reads, inside one, only rows the transaction leaves alone). With
  // no parameters the text may hold several statements; the last one's rows
  // are returned.
  virtual db_engine::DbResult<db_engine::QueryResult> read(
      std::string_view sql, const std::vector<db_engine::Value>& params) = 0;
  // A statement that changes the store. Inside a transaction a backend may
  // hold it until commit(), where its failure fails the commit; outside one
  // it runs now. With no parameters the text may hold several statements.
  virtual db_engine::DbResult<void> write(std::string_view sql,
                                          const std::vector<db_engine::Value>& params) = 0;
  // A transaction of writes. commit() fails (and leaves the transaction to
  // rollback()) when a write of it fails or its fences no longer hold;
  // rollback() ends a transaction in any state, a failed begin() included.
  virtual db_engine::DbResult<void> begin() = 0;
  virtual db_engine::DbResult<void> commit() = 0;
  virtual db_engine::DbResult<void> rollback() = 0;
  virtual bool in_transaction() const = 0;
  // Reads between the two see one snapshot of the store, whatever other
  // handles commit meanwhile (velto copy of a store in use). A backend of
  // one handle, whose reads see only its own writes, needs nothing.
  virtual db_engine::DbResult<void> begin_snapshot() { return {}; }
  virtual db_engine::DbResult<void> end_snapshot() { return {}; }
  virtual db_engine::DbResult<void> checkpoint() = 0;
  // Commits between the two share one sync where the backend can do that.
  virtual void begin_commit_group() {}
  virtual db_engine::DbResult<void> end_commit_group() { return {}; }

  virtual bool others_create_accounts() const { return false; }
  virtual bool owns(const std::string& account_id) const {
    (void)account_id;
    return true;
  }
  // Takes the account for this handle. `newly` is set when the claim was
  // not held before (what this handle cached of the account may be stale).
  virtual db_engine::DbResult<void> claim(const std::string& account_id, bool& newly) {
    (void)account_id;
    newly = false;
    return {};
  }
  // Inside a transaction that writes `account_id`: makes its COMMIT fail,
  // naming the account, unless this handle's claim on it still stands then.
  virtual db_engine::DbResult<void> fence(const std::string& account_id) {
    (void)account_id;
    return {};
  }
  // The account is gone (destroyed): its claim is let go.
  virtual void release(const std::string& account_id) { (void)account_id; }

  // Bulk writes of the flush: a backend that writes a table's rows of one
  // transaction in a few statements (bulk_writes()) takes them here, inside
  // the transaction, instead of a DELETE and an INSERT per row. A signal
  // record with an empty `sealed` is removed. Every call of one transaction
  // is for one account and one `now`.
  virtual bool bulk_writes() const { return false; }
  virtual db_engine::DbResult<void> bulk_signal(const std::string& account_id,
                                                std::string_view peer_id, base::ByteView sealed,
                                                int32_t version, int64_t now) {
    (void)account_id, (void)peer_id, (void)sealed, (void)version, (void)now;
    return base::err(db_engine::DbError::unsupported("Bulk writes are not available here"));
  }
  virtual db_engine::DbResult<void> bulk_prekey(const std::string& account_id, int32_t key_id,
                                                base::ByteView sealed, int64_t now) {
    (void)account_id, (void)key_id, (void)sealed, (void)now;
    return base::err(db_engine::DbError::unsupported("Bulk writes are not available here"));
  }

  // Requests sent to the database and answered; nullopt where none are
  // sent (the embedded database).
  virtual std::optional<uint64_t> round_trips() const { return std::nullopt; }
  // Whether read_by_key reads a row by its primary key without a statement
  // (VeltoDB::read_by_key); where it does not, callers run their SELECT.
  virtual bool key_reads() const { return false; }
  virtual db_engine::DbResult<bool> read_by_key(
      std::string_view table, std::span<const db_engine::Value> key,
      const std::function<void(std::span<const db_engine::Value>)>& take) {
    (void)table;
    (void)key;
    (void)take;
    return base::err(db_engine::DbError::unsupported("Reads by key are not available here"));
  }
};

// The embedded database, owned.
class VeltoBackend final : public StoreBackend {
 public:
  explicit VeltoBackend(std::unique_ptr<db_engine::VeltoDB> db) : db_(std::move(db)) {}
  db_engine::VeltoDB& db() { return *db_; }

  db_engine::DbResult<void> run_schema() override;
  db_engine::DbResult<db_engine::QueryResult> read(
      std::string_view sql, const std::vector<db_engine::Value>& params) override {
    return db_->execute_params(sql, params);
  }
  db_engine::DbResult<void> write(std::string_view sql,
                                  const std::vector<db_engine::Value>& params) override;
  db_engine::DbResult<void> begin() override;
  db_engine::DbResult<void> commit() override;
  db_engine::DbResult<void> rollback() override;
  bool key_reads() const override { return true; }
  db_engine::DbResult<bool> read_by_key(
      std::string_view table, std::span<const db_engine::Value> key,
      const std::function<void(std::span<const db_engine::Value>)>& take) override {
    return db_->read_by_key(table, key, take);
  }
  bool in_transaction() const override { return db_->in_transaction(); }
  db_engine::DbResult<void> checkpoint() override { return db_->checkpoint(); }
  void begin_commit_group() override { db_->begin_commit_group(); }
  db_engine::DbResult<void> end_commit_group() override { return db_->end_commit_group(); }

 private:
  std::unique_ptr<db_engine::VeltoDB> db_;
};

}  // namespace session_engine
