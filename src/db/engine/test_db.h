// Test helpers: a database on an in-memory file environment, and shorthands
// that run SQL and expect success or a given failure.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/engine/database.h"
#include "db/engine/velto_db.h"
#include "db/storage/fault_file_env.h"

namespace db_engine {

// Readable values in test failure messages.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << debug_text(v);
}

}  // namespace db_engine

namespace db_engine::testing {

struct TestDb {
  std::shared_ptr<FaultFileEnv> env = std::make_shared<FaultFileEnv>();
  std::unique_ptr<VeltoDB> db;

  TestDb() {
    VeltoDBOptions o;
    o.path = "/data/test.db";
    o.file_env = env;
    auto r = VeltoDB::open(std::move(o));
    if (!r.ok())
      ADD_FAILURE() << r.error().to_string();
    else
      db = std::move(r).value();
  }

  QueryResult run(const std::string& sql, const std::vector<Value>& params = {}) {
    auto r = db->execute_params(sql, params);
    if (!r.ok()) {
      ADD_FAILURE() << sql << " -> " << r.error().to_string();
      return {};
    }
    return std::move(r).value();
  }
  // The error's text form, or "ok" when the statement succeeded.
  std::string fail(const std::string& sql, const std::vector<Value>& params = {}) {
    auto r = db->execute_params(sql, params);
    return r.ok() ? "ok" : r.error().to_string();
  }
  Database& state() { return state_of(*db); }

  // Every record of the log, in order, as "Begin 2", "Sql 2 <sql> <params>",
  // "Commit 2", "Rollback 2" or "Checkpoint <lsn>".
  std::vector<std::string> log_records() {
    std::vector<std::string> out;
    auto recs = state().wal->read_all();
    EXPECT_TRUE(recs.ok());
    if (!recs.ok()) return out;
    for (const auto& r : *recs) out.push_back(describe(r.payload));
    return out;
  }
  static std::string describe(const WalPayload& p) {
    if (auto* b = std::get_if<WalPayload::Begin>(&p.v)) return "Begin " + std::to_string(b->txn_id);
    if (auto* s = std::get_if<WalPayload::Sql>(&p.v))
      return "Sql " + std::to_string(s->txn_id) + " " + s->sql + " " + s->params_json;
    if (auto* c = std::get_if<WalPayload::Commit>(&p.v))
      return "Commit " + std::to_string(c->txn_id);
    if (auto* r = std::get_if<WalPayload::Rollback>(&p.v))
      return "Rollback " + std::to_string(r->txn_id);
    return "Checkpoint " + std::to_string(std::get<WalPayload::Checkpoint>(p.v).lsn);
  }
};

}  // namespace db_engine::testing
