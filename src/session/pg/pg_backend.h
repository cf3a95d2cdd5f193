// PgBackend: a session store's rows on a PostgreSQL server, through libpq
// (loaded at the first connect, libpq.h).
//
// Statements outside a transaction are one request each. Inside one
// (begin() ... commit()) the writes are queued and sent at commit() as one
// pipeline: BEGIN, every statement, COMMIT, one sync, so a flush costs one
// round trip whatever its size. Nothing inside one waits for a result: a
// read runs at once, outside it; a write that fails there fails the
// commit(), and rollback() then ends the aborted transaction on the
// server. The flush's records go in bulk: one multi-row
// statement per table (arrays as binary parameters), not a statement per
// record. A transaction commits only on the connection it began on: a
// connection lost (and made again) in between fails the COMMIT.
//
// Ownership rests on lease rows (pg_sql.h: account_leases), taken
// and renewed in ordinary transactions, never on anything tied to a server
// session, so it holds through a pooler in transaction mode and across a
// failover. claim() takes the account's lease (a new epoch) for this
// handle's random owner id; fence() puts the lease check first in the
// transaction. A thread of the backend renews the handle's leases every
// third of the lease length on a connection of its own, and notes any it
// finds lost (the next write claims again). Closing the handle releases
// them; a handle that dies keeps them until they expire. After a lost
// connection every account is claimed again before its next write.
//
// Every message passed on from libpq or the server has the URL's password
// taken out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "session/pg/libpq.h"
#include "session/store_backend.h"

namespace session_engine::pg {

// Whether `target` names a server (a postgresql:// or postgres:// URI)
// rather than a store path.
bool is_server_url(std::string_view target);

// `text` with the passwords of connection strings in it replaced by "***":
// the password of a URI's user:password@, and the value of password=.
std::string redact_passwords(std::string_view text);

// The lease length: VEVOD_PG_LEASE_MS when set (1000 to 3600000), else 30 s.
std::chrono::milliseconds lease_length();

class PgBackend final : public StoreBackend {
 public:
  // Connects to `url` (anything libpq accepts). Fails with libpq's message
  // (refused connection, bad credentials, missing database) or with what to
  // install when libpq is missing. `read_only` makes every transaction of
  // the session read-only (the tools' inspection commands).
  static db_engine::DbResult<std::unique_ptr<PgBackend>> connect(const std::string& url,
                                                                 bool read_only = false);
  // Releases this handle's leases (when the server is reachable).
  ~PgBackend() override;
  PgBackend(const PgBackend&) = delete;
  PgBackend& operator=(const PgBackend&) = delete;

  db_engine::DbResult<void> run_schema() override;
  db_engine::DbResult<void> create_key_table() override;
  db_engine::DbResult<db_engine::QueryResult> read(
      std::string_view sql, const std::vector<db_engine::Value>& params) override;
  db_engine::DbResult<void> write(std::string_view sql,
                                  const std::vector<db_engine::Value>& params) override;
  db_engine::DbResult<void> begin() override;
  db_engine::DbResult<void> commit() override;
  db_engine::DbResult<void> rollback() override;
  bool in_transaction() const override { return in_tx_; }
  // One repeatable-read, read-only transaction on the server, outside the
  // queued transactions (which it must not overlap).
  db_engine::DbResult<void> begin_snapshot() override;
  db_engine::DbResult<void> end_snapshot() override;
  db_engine::DbResult<void> checkpoint() override { return {}; }
  // The transactions committed in a group go in one pipeline at its end,
  // one flush of the server's WAL for all of them; nothing of the group is
  // reported durable before then.
  void begin_commit_group() override;
  db_engine::DbResult<void> end_commit_group() override;

  bool others_create_accounts() const override { return true; }
  bool owns(const std::string& account_id) const override;
  db_engine::DbResult<void> claim(const std::string& account_id, bool& newly) override;
  db_engine::DbResult<void> fence(const std::string& account_id) override;
  void release(const std::string& account_id) override;
  std::optional<uint64_t> round_trips() const override { return round_trips_.load(); }

  bool bulk_writes() const override { return true; }
  db_engine::DbResult<void> bulk_signal(const std::string& account_id, std::string_view peer_id,
                                        base::ByteView sealed, int32_t version,
                                        int64_t now) override;
  db_engine::DbResult<void> bulk_prekey(const std::string& account_id, int32_t key_id,
                                        base::ByteView sealed, int64_t now) override;

  // Signal records by key, the sealed blob received in binary form.
  bool key_reads() const override { return true; }
  db_engine::DbResult<bool> read_by_key(
      std::string_view table, std::span<const db_engine::Value> key,
      const std::function<void(std::span<const db_engine::Value>)>& take) override;

 private:
  // One statement's parameters in libpq's form, owned.
  struct Params {
    std::vector<std::string> text;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    std::vector<Oid> types;  // empty: the server infers them
    void fill(const std::vector<db_engine::Value>& params);
    // Pointers to `text` (once it no longer changes); `null` marks NULLs.
    void point(const std::vector<bool>& null = {});
  };
  struct Queued {
    std::string sql;
    Params params;
  };
  // A transaction's statements, queued until COMMIT (or, in a commit group,
  // until the group ends), and its fence.
  struct Tx {
    std::vector<Queued> statements;
    size_t fence_at = SIZE_MAX;  // index in statements
    std::string fence_account;
  };
  // A one-dimensional array parameter in PostgreSQL's binary form, built
  // element by element.
  struct BinaryArray {
    std::string data;
    int32_t count = 0;
    void start(Oid element);
    void add(const void* bytes, size_t n);
    void add_int4(int32_t v);
    std::string finish();  // the array; empty again
  };
  // The bulk rows of the open transaction.
  struct Bulk {
    std::string account;
    int64_t now = 0;
    BinaryArray peers, sealed, versions, removed;
    BinaryArray key_ids, prekeys;
    size_t bytes = 0;
    bool any() const { return peers.count || removed.count || key_ids.count; }
  };

  PgBackend(const LibPq* pq, std::string url, bool read_only);

  // Connects (again, after a lost connection); the session settings after.
  db_engine::DbResult<void> open_connection();
  // Reconnects when the connection is gone; every claim is forgotten then.
  db_engine::DbResult<void> ensure_connected();
  // Closes the connection.
  void drop_connection();
  bool connected() const;
  // A libpq or server message on one line, without passwords.
  std::string message(const char* text) const;
  // The error of a failed request; notes a lost connection.
  db_engine::DbError request_error(const PGresult* r);
  db_engine::DbResult<db_engine::QueryResult> run(std::string_view sql, const Params* params,
                                                  int result_format = 0);
  // Transactions as one pipeline, a sync after each; every one but the last
  // commits without waiting for its WAL to be flushed, which the last one's
  // flush covers (WAL is flushed in order). Fails with the first failure.
  db_engine::DbResult<void> send_transactions(std::vector<Tx>& txs);
  // The group's transactions kept so far, sent (ROLLBACK after a failure).
  db_engine::DbResult<void> send_group();
  // The open transaction ended by commit(): sent, or kept for the group.
  db_engine::DbResult<void> send_commit();
  // The bulk rows gathered so far as queued statements.
  void queue_bulk();
  void forget_claims();

  // The renewal thread and its connection.
  void renew_loop();
  void renew_once();

  const LibPq* pq_;
  std::string url_;
  bool read_only_;
  std::string owner_;  // this handle's lease owner id
  std::chrono::milliseconds lease_;
  PGconn* conn_ = nullptr;
  uint64_t conn_generation_ = 0;  // grows with every connection made
  bool in_tx_ = false;
  uint64_t tx_generation_ = 0;  // the connection the transaction began on
  Tx tx_;                       // the open transaction
  Bulk bulk_;
  // A commit group: its committed transactions, sent when it ends, and the
  // connection they began on.
  bool grouping_ = false;
  std::vector<Tx> group_;
  size_t group_bytes_ = 0;                         // parameter bytes of group_
  std::optional<db_engine::DbError> group_error_;  // a piece sent early failed
  uint64_t group_generation_ = 0;
  // The server's transaction was begun and failed: ROLLBACK must reach it.
  bool needs_rollback_ = false;
  bool claimed_any_ = false;
  // Cold reads run a statement prepared once per connection. Behind a
  // pooler in transaction mode a later request may reach another server
  // session, which lacks it (or already has it): the first sign of that
  // turns preparing off for good, and reads send their text each time.
  bool prepare_reads_ = true;
  uint64_t prepared_on_ = 0;  // the connection generation it was prepared on
  // Account -> the epoch of this handle's lease.
  mutable std::mutex owned_mu_;
  std::map<std::string, int64_t> owned_;
  std::atomic<uint64_t> round_trips_{0};

  std::mutex renew_mu_;
  std::condition_variable renew_cv_;
  bool stopping_ = false;
  std::thread renewer_;
  PGconn* renew_conn_ = nullptr;  // the renewal thread's alone
};

}  // namespace session_engine::pg
