// Per-statement cost of the database against SQLite (in memory, prepared
// statements) on the same statements in the same run: INSERT, DELETE by
// primary key and SELECT by primary key on a table with a two-column key
// holding 1k, 10k and 100k rows, and a full scan with a WHERE on an
// unindexed column. Ours runs on real files in a temporary directory with
// skip_fsync (SQLite in memory does no I/O at all); every statement still
// writes its log records.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "db/engine/database.h"
#include "db/engine/velto_db.h"

namespace {

using db_engine::Value;
using db_engine::VeltoDB;

constexpr const char* kSchema =
    "CREATE TABLE kv (a INTEGER NOT NULL, b INTEGER NOT NULL, v TEXT NOT NULL, PRIMARY KEY (a, b))";
constexpr const char* kInsert = "INSERT INTO kv VALUES ($1, $2, $3)";
constexpr const char* kDelete = "DELETE FROM kv WHERE a = $1 AND b = $2";
constexpr const char* kSelect = "SELECT v FROM kv WHERE a = $1 AND b = $2";
constexpr const char* kScan = "SELECT a, b FROM kv WHERE v = 'needle'";
constexpr int kBatch = 1000;  // rows changed between untimed resets

int key_a(int i) {
  return i / 100;
}
int key_b(int i) {
  return i % 100;
}
std::string payload(int i) {
  return "value-" + std::to_string(i * 7919 % 100003);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

// ---- ours ----

struct Ours {
  std::string dir;
  std::unique_ptr<VeltoDB> db;
  explicit Ours(int rows) {
    char tmpl[] = "/tmp/bench_db_XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir = tmpl;
    db_engine::VeltoDBOptions o;
    o.path = dir + "/bench.db";
    o.skip_fsync = true;
    o.auto_checkpoint = false;
    auto r = VeltoDB::open(std::move(o));
    check(r.ok(), "open");
    db = std::move(r).value();
    check(db->execute(kSchema).ok(), "schema");
    check(db->execute("BEGIN").ok(), "begin");
    for (int i = 0; i < rows; ++i) insert(i);
    check(db->execute("COMMIT").ok(), "commit");
    reset();
  }
  ~Ours() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  void insert(int i) {
    check(db->execute_params(kInsert, {Value::BigInt(key_a(i)), Value::BigInt(key_b(i)),
                                       Value::Text(payload(i))})
              .ok(),
          "insert");
  }
  void remove(int i) {
    check(db->execute_params(kDelete, {Value::BigInt(key_a(i)), Value::BigInt(key_b(i))}).ok(),
          "delete");
  }
  // What a checkpoint does to memory: dead versions go.
  void reset() { state_of(*db).prune_dead_mvcc_rows(); }
};

// ---- SQLite ----

struct Peer {
  sqlite3* db = nullptr;
  sqlite3_stmt *ins = nullptr, *del = nullptr, *sel = nullptr, *scan = nullptr;
  explicit Peer(int rows) {
    check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite open");
    check(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite schema");
    check(sqlite3_prepare_v2(db, "INSERT INTO kv VALUES (?1, ?2, ?3)", -1, &ins, nullptr) ==
              SQLITE_OK,
          "p");
    check(sqlite3_prepare_v2(db, "DELETE FROM kv WHERE a = ?1 AND b = ?2", -1, &del, nullptr) ==
              SQLITE_OK,
          "p");
    check(sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE a = ?1 AND b = ?2", -1, &sel, nullptr) ==
              SQLITE_OK,
          "p");
    check(sqlite3_prepare_v2(db, kScan, -1, &scan, nullptr) == SQLITE_OK, "p");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; ++i) insert(i);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~Peer() {
    for (auto* s : {ins, del, sel, scan}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  void insert(int i) {
    std::string v = payload(i);
    sqlite3_bind_int64(ins, 1, key_a(i));
    sqlite3_bind_int64(ins, 2, key_b(i));
    sqlite3_bind_text(ins, 3, v.c_str(), int(v.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(ins) == SQLITE_DONE, "sqlite insert");
    sqlite3_reset(ins);
  }
  void remove(int i) {
    sqlite3_bind_int64(del, 1, key_a(i));
    sqlite3_bind_int64(del, 2, key_b(i));
    check(sqlite3_step(del) == SQLITE_DONE, "sqlite delete");
    sqlite3_reset(del);
  }
  void reset() {}
};

// INSERT of fresh keys; every kBatch rows the inserted rows are deleted
// again, untimed, so the table stays at its size.
template <typename Db>
void BM_Insert(benchmark::State& state) {
  const int rows = int(state.range(0));
  Db db(rows);
  int next = rows, batch_start = rows;
  for (auto _ : state) {
    db.insert(next++);
    if (next - batch_start == kBatch) {
      state.PauseTiming();
      for (int i = batch_start; i < next; ++i) db.remove(i);
      db.reset();
      next = batch_start;
      state.ResumeTiming();
    }
  }
}

// DELETE by key of existing rows; every kBatch deletions they are put back.
template <typename Db>
void BM_DeleteByKey(benchmark::State& state) {
  const int rows = int(state.range(0));
  Db db(rows);
  std::mt19937 rng(7);
  int first = int(rng() % unsigned(rows - kBatch + 1)), done = 0;
  for (auto _ : state) {
    db.remove(first + done++);
    if (done == kBatch) {
      state.PauseTiming();
      for (int i = first; i < first + done; ++i) db.insert(i);
      db.reset();
      first = int(rng() % unsigned(rows - kBatch + 1));
      done = 0;
      state.ResumeTiming();
    }
  }
}

void BM_SelectByKey_Ours(benchmark::State& state) {
  const int rows = int(state.range(0));
  Ours db(rows);
  std::mt19937 rng(11);
  for (auto _ : state) {
    int i = int(rng() % unsigned(rows));
    auto r = db.db->execute_params(kSelect, {Value::BigInt(key_a(i)), Value::BigInt(key_b(i))});
    if (!r.ok() || r->rows.size() != 1) state.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_SelectByKey_Sqlite(benchmark::State& state) {
  const int rows = int(state.range(0));
  Peer db(rows);
  std::mt19937 rng(11);
  for (auto _ : state) {
    int i = int(rng() % unsigned(rows));
    sqlite3_bind_int64(db.sel, 1, key_a(i));
    sqlite3_bind_int64(db.sel, 2, key_b(i));
    if (sqlite3_step(db.sel) != SQLITE_ROW) state.SkipWithError("lookup missed");
    std::string v(reinterpret_cast<const char*>(sqlite3_column_text(db.sel, 0)));
    benchmark::DoNotOptimize(v);
    sqlite3_reset(db.sel);
  }
}

void BM_ScanUnindexed_Ours(benchmark::State& state) {
  Ours db(int(state.range(0)));
  for (auto _ : state) {
    auto r = db.db->execute(kScan);
    if (!r.ok() || !r->rows.empty()) state.SkipWithError("scan");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ScanUnindexed_Sqlite(benchmark::State& state) {
  Peer db(int(state.range(0)));
  for (auto _ : state) {
    if (sqlite3_step(db.scan) != SQLITE_DONE) state.SkipWithError("scan");
    sqlite3_reset(db.scan);
  }
}

#define SIZES ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)
BENCHMARK_TEMPLATE(BM_Insert, Ours) SIZES;
BENCHMARK_TEMPLATE(BM_Insert, Peer) SIZES;
BENCHMARK_TEMPLATE(BM_DeleteByKey, Ours) SIZES;
BENCHMARK_TEMPLATE(BM_DeleteByKey, Peer) SIZES;
BENCHMARK(BM_SelectByKey_Ours) SIZES;
BENCHMARK(BM_SelectByKey_Sqlite) SIZES;
BENCHMARK(BM_ScanUnindexed_Ours) SIZES;
BENCHMARK(BM_ScanUnindexed_Sqlite) SIZES;

}  // namespace

BENCHMARK_MAIN();
