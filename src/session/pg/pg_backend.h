// PgBackend: a session store's rows on a PostgreSQL server, through libpq
// (loaded at the first connect, libpq.h).
//
// Statements outside a transaction are one request each. Inside one
// (BEGIN ... COMMIT from the engine) the statements are queued and sent at
// COMMIT as one pipeline: BEGIN, every statement, COMMIT, one sync, so a
// flush costs one round trip whatever its size. The engine's transactions
// only write, so nothing inside one waits for a result (a SELECT, which
// returns rows, runs at once, outside it); a statement that
// fails there fails the COMMIT, and the engine's ROLLBACK then ends the
// aborted transaction on the server.
//
// Ownership: claim() takes a session-level advisory lock on the account's
// key (account_lock_key) with pg_try_advisory_lock. The lock lives as long
// as the connection: closing the handle, or losing the connection (a killed
// process, a restarted server), releases it. After a lost connection the
// next request reconnects and every account must be claimed again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "session/pg/libpq.h"
#include "session/store_backend.h"

namespace session_engine::pg {

// Whether `target` names a server (a postgresql:// or postgres:// URI)
// rather than a store path.
bool is_server_url(std::string_view target);

// The advisory-lock key of an account: the first 8 bytes of
// SHA-256("session-store-account:" || account id), big-endian, as a signed
// 64-bit number.
int64_t account_lock_key(std::string_view account_id);

class PgBackend final : public StoreBackend {
 public:
  // Connects to `url` (anything libpq accepts). Fails with libpq's message
  // (refused connection, bad credentials, missing database) or with what to
  // install when libpq is missing. `read_only` makes every transaction of
  // the session read-only (the tools' inspection commands).
  static db_engine::DbResult<std::unique_ptr<PgBackend>> connect(const std::string& url,
                                                                 bool read_only = false);
  ~PgBackend() override;
  PgBackend(const PgBackend&) = delete;
  PgBackend& operator=(const PgBackend&) = delete;

  db_engine::DbResult<void> run_schema() override;
  db_engine::DbResult<void> create_key_table() override;
  db_engine::DbResult<db_engine::QueryResult> execute(std::string_view sql) override;
  db_engine::DbResult<db_engine::QueryResult> execute_params(
      std::string_view sql, const std::vector<db_engine::Value>& params) override;
  bool in_transaction() const override { return in_tx_; }
  db_engine::DbResult<void> checkpoint() override { return {}; }

  bool shared() const override { return true; }
  bool owns(const std::string& account_id) const override;
  db_engine::DbResult<void> claim(const std::string& account_id, bool& newly) override;
  uint64_t round_trips() const override { return round_trips_.load(); }

 private:
  // One queued statement with its parameters in libpq's form, owned.
  struct Params {
    std::vector<std::string> text;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    void fill(const std::vector<db_engine::Value>& params);
  };
  struct Queued {
    std::string sql;
    Params params;
  };

  PgBackend(const LibPq* pq, std::string url, bool read_only)
      : pq_(pq), url_(std::move(url)), read_only_(read_only) {}

  // Connects (again, after a lost connection); the session settings after.
  db_engine::DbResult<void> open_connection();
  // Reconnects when the connection is gone; every claim is forgotten then.
  db_engine::DbResult<void> ensure_connected();
  // Closes the connection; its advisory locks go with its session.
  void drop_connection();
  // The error of a failed request; notes a lost connection.
  db_engine::DbError request_error(const PGresult* r);
  db_engine::DbResult<db_engine::QueryResult> run(std::string_view sql, const Params* params);
  // The queued transaction as one pipeline.
  db_engine::DbResult<void> commit_pipeline();

  const LibPq* pq_;
  std::string url_;
  bool read_only_;
  PGconn* conn_ = nullptr;
  bool in_tx_ = false;
  std::vector<Queued> queued_;
  // The server's transaction was begun and failed: ROLLBACK must reach it.
  bool needs_rollback_ = false;
  mutable std::mutex owned_mu_;
  std::set<std::string> owned_;
  std::atomic<uint64_t> round_trips_{0};
};

}  // namespace session_engine::pg
