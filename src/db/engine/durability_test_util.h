// Test helpers for checkpoint and recovery: opening a database on a shared
// fault-injecting environment, a canonical dump of what a database holds,
// and the check that every index equals a rebuild from the rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/engine/database.h"
#include "db/engine/velto_db.h"
#include "db/storage/encryption.h"
#include "db/storage/fault_file_env.h"

namespace db_engine::testing {

inline constexpr const char* kDbPath = "/data/store.db";
inline constexpr const char* kLogPath = "/data/store.db.wal";

class FixedKeyProvider final : public KeyProvider {
 public:
  explicit FixedKeyProvider(uint8_t fill) { key_.bytes().fill(fill); }
  DbResult<EncryptionKey> get_key() override { return key_; }

 private:
  EncryptionKey key_;
};

inline DbResult<std::unique_ptr<VeltoDB>> open_on(
    std::shared_ptr<FaultFileEnv> env, const std::function<void(VeltoDBOptions&)>& tweak = {}) {
  VeltoDBOptions o;
  o.path = kDbPath;
  o.file_env = std::move(env);
  if (tweak) tweak(o);
  return VeltoDB::open(std::move(o));
}

inline std::unique_ptr<VeltoDB> must_open(std::shared_ptr<FaultFileEnv> env,
                                          const std::function<void(VeltoDBOptions&)>& tweak = {}) {
  auto r = open_on(std::move(env), tweak);
  if (!r.ok()) {
    ADD_FAILURE() << "open failed: " << r.error().to_string();
    return nullptr;
  }
  return std::move(r).value();
}

inline QueryResult must_run(VeltoDB& db, const std::string& sql,
                            const std::vector<Value>& params = {}) {
  auto r = db.execute_params(sql, params);
  if (!r.ok()) {
    ADD_FAILURE() << sql << " -> " << r.error().to_string();
    return {};
  }
  return std::move(r).value();
}

// Every table's visible rows as text lines "table: v1, v2, ...", sorted.
inline std::vector<std::string> dump(VeltoDB& db) {
  std::vector<std::string> lines;
  std::vector<std::string> names;
  for (const auto& [name, _] : state_of(db).catalog.tables) names.push_back(name);
  for (const auto& name : names) {
    lines.push_back(std::string("table ").append(name));
    auto r = db.execute("SELECT * FROM " + name);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().to_string();
      continue;
    }
    for (const auto& row : r->rows) {
      std::string line = name + ":";
      for (const auto& v : row) line.append(" ").append(debug_text(v));
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Whether every index holds exactly what a rebuild from the rows gives.
inline bool indexes_equal_rebuild(Database& db, std::string* diff = nullptr) {
  std::map<std::string, BTreeIndex::Entries> before;
  for (const auto& [name, idx] : db.catalog.indexes) before[name] = idx->entries();
  db.rebuild_all_indexes();
  for (const auto& [name, idx] : db.catalog.indexes) {
    if (before[name] != idx->entries()) {
      if (diff) *diff = name;
      return false;
    }
  }
  return true;
}

}  // namespace db_engine::testing
