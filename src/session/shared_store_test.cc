// The engine on a shared backend (several handles on one database), without
// a server: a backend over one embedded database that two engines share,
// with an ownership table standing in for the server's advisory locks. What
// is tested is the engine's side: every write claims first, an account it
// does not hold is read from the database and never cached, a claim taken
// anew drops what the cache holds clean of the account, and a handle's own
// unwritten records survive a lost claim.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/storage/fault_file_env.h"
#include "session/session_schema.h"
#include "session/store_backend.h"
#include "session/velto_session_engine.h"

namespace session_engine {
namespace {

using db_engine::DbResult;
using db_engine::QueryResult;
using db_engine::Value;

// One database and its lock table, shared by the handles.
struct SharedDb {
  std::unique_ptr<db_engine::VeltoDB> db;
  std::map<std::string, int> holder;  // account -> handle
};

class SharedFake final : public StoreBackend {
 public:
  SharedFake(std::shared_ptr<SharedDb> shared, int id) : s_(std::move(shared)), id_(id) {}
  ~SharedFake() override { lose_connection(); }

  // The connection ends: the "server" releases every lock of this handle.
  void lose_connection() {
    for (auto it = s_->holder.begin(); it != s_->holder.end();)
      it = it->second == id_ ? s_->holder.erase(it) : std::next(it);
  }

  DbResult<void> run_schema() override { return run_session_migrations(*s_->db); }
  DbResult<QueryResult> execute(std::string_view sql) override { return s_->db->execute(sql); }
  DbResult<QueryResult> execute_params(std::string_view sql,
                                       const std::vector<Value>& params) override {
    return s_->db->execute_params(sql, params);
  }
  bool in_transaction() const override { return s_->db->in_transaction(); }
  DbResult<void> checkpoint() override { return {}; }
  bool shared() const override { return true; }
  bool owns(const std::string& account) const override {
    auto it = s_->holder.find(account);
    return it != s_->holder.end() && it->second == id_;
  }
  DbResult<void> claim(const std::string& account, bool& newly) override {
    newly = false;
    auto [it, inserted] = s_->holder.emplace(account, id_);
    if (!inserted && it->second != id_)
      return base::err(db_engine::DbError::conflict("held elsewhere: " + account));
    newly = inserted;
    return {};
  }

 private:
  std::shared_ptr<SharedDb> s_;
  int id_;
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
  std::unique_ptr<VeltoSessionEngine> handle(SharedFake*& backend) {
    auto b = std::make_unique<SharedFake>(shared_, ++handles_);
    backend = b.get();
    return val(VeltoSessionEngine::open_on(std::move(b), "pass", {}));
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

}  // namespace
}  // namespace session_engine
