// The engine on a shared backend (several handles on one database), without
// a server: a backend over one embedded database that two engines share,
// with a claims table standing in for the server's leases. What
// is tested is the engine's side: every write claims first, an account it
// does not hold is read from the database and never cached, a claim taken
// anew drops what the cache holds clean of the account, and a handle's own
// unwritten records survive a lost claim.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/storage/fault_file_env.h"
#include "session/session_engine.h"
#include "session/session_schema.h"
#include "session/store_backend.h"

namespace session_engine {
namespace {

using db_engine::DbResult;
using db_engine::QueryResult;
using db_engine::Value;

// One database and its claims, shared by the handles: who holds each
// account, at which epoch (epochs only grow, per account).
struct SharedDb {
  std::unique_ptr<db_engine::VeltoDB> db;
  struct Hold {
    int handle;
    int64_t epoch;
  };
  std::map<std::string, Hold> holder;
  std::map<std::string, int64_t> epochs;
};

// A handle's backend. Like the server's, it queues a transaction's writes
// and runs them at COMMIT, where every fence of the transaction is checked
// first: the claim taken at that epoch must still be this handle's.
class SharedFake final : public StoreBackend {
 public:
  SharedFake(std::shared_ptr<SharedDb> shared, int id) : s_(std::move(shared)), id_(id) {}
  ~SharedFake() override { lose_connection(); }

  // The handle's claims end (a connection lost, a lease expired).
  void lose_connection() {
    for (auto it = s_->holder.begin(); it != s_->holder.end();)
      it = it->second.handle == id_ ? s_->holder.erase(it) : std::next(it);
  }
  // Called with the count of statements queued in the open transaction,
  // after each is queued.
  std::function<void(size_t)> on_queued;

  DbResult<void> run_schema() override { return create_schema(*s_->db); }
  DbResult<void> begin() override {
    in_tx_ = true;
    queued_.clear();
    fences_.clear();
    return {};
  }
  DbResult<void> rollback() override {
    in_tx_ = false;
    return {};
  }
  DbResult<void> commit() override {
    in_tx_ = false;
    for (const auto& [account, epoch] : fences_) {
      auto it = s_->holder.find(account);
      if (it == s_->holder.end() || it->second.handle != id_ || it->second.epoch != epoch)
        return base::err(db_engine::DbError::conflict("held elsewhere: " + account));
    }
    if (queued_.empty()) return {};
    auto b = s_->db->execute("BEGIN");
    if (!b.ok()) return base::err(std::move(b).error());
    for (const auto& [text, params] : queued_) {
      auto r = s_->db->execute_params(text, params);
      if (!r.ok()) {
        (void)s_->db->execute("ROLLBACK");
        return base::err(std::move(r).error());
      }
    }
    auto c = s_->db->execute("COMMIT");
    if (!c.ok()) return base::err(std::move(c).error());
    return {};
  }
  DbResult<QueryResult> read(std::string_view sql, const std::vector<Value>& params) override {
    return s_->db->execute_params(sql, params);
  }
  DbResult<void> write(std::string_view sql, const std::vector<Value>& params) override {
    if (in_tx_) {
      queued_.emplace_back(std::string(sql), params);
      if (on_queued) on_queued(queued_.size());
      return {};
    }
    auto r = s_->db->execute_params(sql, params);
    if (!r.ok()) return base::err(std::move(r).error());
    return {};
  }
  bool in_transaction() const override { return in_tx_; }
  DbResult<void> checkpoint() override { return {}; }
  bool others_create_accounts() const override { return true; }
  bool owns(const std::string& account) const override {
    auto it = s_->holder.find(account);
    return it != s_->holder.end() && it->second.handle == id_;
  }
  DbResult<void> claim(const std::string& account, bool& newly) override {
    newly = false;
    auto it = s_->holder.find(account);
    if (it != s_->holder.end() && it->second.handle != id_)
      return base::err(db_engine::DbError::conflict("held elsewhere: " + account));
    if (it == s_->holder.end()) {
      s_->holder.emplace(account, SharedDb::Hold{id_, ++s_->epochs[account]});
      newly = true;
    }
    return {};
  }
  DbResult<void> fence(const std::string& account) override {
    auto it = s_->holder.find(account);
    if (it == s_->holder.end() || it->second.handle != id_)
      return base::err(db_engine::DbError::conflict("held elsewhere: " + account));
    fences_.emplace_back(account, it->second.epoch);
    return {};
  }
  void release(const std::string& account) override {
    auto it = s_->holder.find(account);
    if (it != s_->holder.end() && it->second.handle == id_) s_->holder.erase(it);
  }

 private:
  std::shared_ptr<SharedDb> s_;
  int id_;
  bool in_tx_ = false;
  std::vector<std::pair<std::string, std::vector<Value>>> queued_;
  std::vector<std::pair<std::string, int64_t>> fences_;
};

template <typename T>
T val(SessionResult<T>&& r) {
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

base::Bytes B(std::string_view s) {
  return base::to_bytes(s);
}

class SharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_engine::VeltoDBOptions o;
    o.path = "/mem/store.db";
    o.file_env = std::make_shared<db_engine::FaultFileEnv>();
    auto db = db_engine::VeltoDB::open(std::move(o));
    ASSERT_TRUE(db.ok());
    shared_->db = std::move(db).value();
  }
  // A handle on the shared database; `backend` points at its backend.
  std::unique_ptr<SessionEngine> handle(SharedFake*& backend) {
    auto b = std::make_unique<SharedFake>(shared_, ++handles_);
    backend = b.get();
    return val(SessionEngine::open_on(std::move(b), "pass", {}));
  }
  std::shared_ptr<SharedDb> shared_ = std::make_shared<SharedDb>();
  int handles_ = 0;
};

TEST_F(SharedStoreTest, WritesOfAnAccountAnotherHandleHoldsAreRefusedAndItsReadsGoToTheDatabase) {
  SharedFake *ba, *bb;
  auto a = handle(ba);
  auto b = handle(bb);
  val(a->create_session("acc", "id"));
  val(a->put_signal_session("acc", "p", B("v1")));
  EXPECT_EQ(val(a->flush_account("acc")), 1u);

  // b learns of the account at its first use and is refused every write.
  for (auto write : std::initializer_list<std::function<SessionResult<void>()>>{
           [&] { return b->put_signal_session("acc", "p", B("mine")); },
           [&] {
             return b->save_device_state("acc", "d", 1, B(std::string(32, 'n')),
                                         B(std::string(32, 'i')));
           },
           [&] { return b->destroy_session("acc"); },
       }) {
    auto r = write();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Database error: Transaction conflict: held elsewhere: acc");
  }
  // Its reads go to the database every time and leave nothing cached.
  EXPECT_EQ(*val(b->get_signal_session("acc", "p")), B("v1"));
  val(a->put_signal_session("acc", "p", B("v2")));
  val(a->flush_account("acc"));
  EXPECT_EQ(*val(b->get_signal_session("acc", "p")), B("v2"));
  EXPECT_EQ(b->metrics().db_reads, 3u);
  EXPECT_EQ(b->metrics().cached_signal_records, 0u);

  // Closing a releases the account; b takes it over.
  a.reset();
  val(b->put_signal_session("acc", "p", B("v3")));
  EXPECT_EQ(val(b->flush_account("acc")), 1u);
  EXPECT_EQ(*val(b->get_signal_session("acc", "p")), B("v3"));
}

TEST_F(SharedStoreTest, AClaimLostAndTakenAgainDropsStaleCleanEntriesButKeepsUnwrittenOnes) {
  SharedFake *ba, *bb;
  auto a = handle(ba);
  auto b = handle(bb);
  val(a->create_session("acc", "id"));
  val(a->put_signal_session("acc", "old", B("a1")));
  val(a->flush_account("acc"));  // clean in a's cache
  val(a->put_signal_session("acc", "mine", B("unwritten")));

  // a's connection ends; b takes the account and rewrites "old".
  ba->lose_connection();
  val(b->put_signal_session("acc", "old", B("b1")));
  val(b->flush_account("acc"));
  // a cannot write it now; its unwritten record stays dirty and readable.
  EXPECT_FALSE(a->flush_account("acc").ok());
  EXPECT_EQ(a->metrics().dirty_records, 1u);
  EXPECT_EQ(*val(a->get_signal_session("acc", "mine")), B("unwritten"));
  // Not held: "old" comes from the database, b's version.
  EXPECT_EQ(*val(a->get_signal_session("acc", "old")), B("b1"));

  // b closes; a's next flush claims anew, writes its record, and its stale
  // clean "old" entry is gone: the read after shows b's record.
  b.reset();
  EXPECT_EQ(val(a->flush_account("acc")), 1u);
  EXPECT_EQ(*val(a->get_signal_session("acc", "old")), B("b1"));
  EXPECT_EQ(*val(a->get_signal_session("acc", "mine")), B("unwritten"));
}

TEST_F(SharedStoreTest, AFlushWhoseClaimIsLostPartWayCommitsNothingAndKeepsItsRecordsDirty) {
  SharedFake *ba, *bb;
  auto a = handle(ba);
  auto b = handle(bb);
  val(a->create_session("acc", "id"));
  constexpr int kRecords = 200;  // more than one spell of the flush
  for (int i = 0; i < kRecords; ++i)
    val(a->put_signal_session("acc", "p" + std::to_string(i), B("from a")));
  // Past the first spell (a fence, then a DELETE and an INSERT a record),
  // where the flush lets waiting callers in: a's claim ends there, and b
  // takes the account and writes a record of it.
  bool interleaved = false;
  ba->on_queued = [&](size_t n) {
    if (n != 300) return;
    ba->lose_connection();
    val(b->put_signal_session("acc", "p5", B("from b")));
    EXPECT_EQ(val(b->flush_account("acc")), 1u);
    interleaved = true;
  };
  auto r = a->flush_account("acc");
  ASSERT_TRUE(interleaved);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Database error: Transaction conflict: held elsewhere: acc");
  EXPECT_EQ(a->metrics().dirty_records, uint64_t(kRecords));
  // Nothing of a's transaction reached the database; b's record stands.
  auto rows = shared_->db->execute("SELECT peer_id FROM signal_sessions");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0].as_text(), "p5");

  // Once b is gone, a's next flush claims again and writes every record.
  ba->on_queued = nullptr;
  b.reset();
  EXPECT_EQ(val(a->flush_account("acc")), uint64_t(kRecords));
  EXPECT_EQ(a->metrics().dirty_records, 0u);
  rows = shared_->db->execute("SELECT count(*) FROM signal_sessions");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows->rows[0][0].integer_value(), kRecords);
}

TEST_F(SharedStoreTest, DestroyingAnAccountLetsItsClaimGo) {
  SharedFake *ba, *bb;
  auto a = handle(ba);
  auto b = handle(bb);
  val(a->create_session("acc", "id"));
  val(a->destroy_session("acc"));
  EXPECT_FALSE(ba->owns("acc"));
  // The id is free for another handle at once.
  val(b->create_session("acc", "id2"));
  val(b->put_signal_session("acc", "p", B("b")));
  EXPECT_EQ(val(b->flush_account("acc")), 1u);
}

}  // namespace
}  // namespace session_engine
