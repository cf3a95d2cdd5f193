// Checkpoint and open throughput on the real file system (a temporary
// directory), for catalogs of the session store's signal_sessions shape
// (two short texts, a 1 KB blob, two integers, a two-column primary key):
//  - Checkpoint/<rows>/<sync>: from the start of checkpoint() to its return,
//    with skip_fsync (0) and with every sync (1), the whole snapshot written
//    anew. bytes_per_second counts snapshot bytes.
//  - CheckpointAppend/<rows>/<appended>/<sync>: the checkpoint after rows
//    were appended to a checkpointed store (the old text is reused).
//  - Open/<rows>: snapshot load and index rebuild (no closing checkpoint).
//  - Replay/<statements>: open replaying that many logged autocommit INSERTs.
//  - RawWrite/<rows>: one pwrite of the same number of bytes into a fresh
//    file: the floor the operating system gives for writing the snapshot.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "db/engine/database.h"
#include "db/engine/velto_db.h"

using namespace db_engine;

namespace {

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/bench_checkpoint_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

constexpr const char* kSchema =
    "CREATE TABLE signal_sessions (account_id TEXT NOT NULL, peer_id TEXT NOT NULL, "
    "encrypted_session BLOB NOT NULL, version INTEGER NOT NULL, updated_at BIGINT NOT NULL, "
    "PRIMARY KEY (account_id, peer_id))";
constexpr const char* kInsert = "INSERT INTO signal_sessions VALUES ($1, $2, $3, $4, $5)";

std::vector<Value> row_params(int i) {
  base::Bytes blob(1024);
  for (size_t k = 0; k < blob.size(); ++k) blob[k] = uint8_t(i * 31 + k * 7);
  return {Value::Text("acct-" + std::to_string(i % 4)),
          Value::Text("peer-" + std::to_string(i) + "@s.example.net.0"),
          Value::Blob(std::move(blob)), Value::Integer(i % 100), Value::BigInt(1700000000000 + i)};
}

std::unique_ptr<VeltoDB> open_db(const std::string& path, bool skip_fsync,
                                 bool auto_checkpoint = false) {
  VeltoDBOptions o;
  o.path = path;
  o.skip_fsync = skip_fsync;
  o.auto_checkpoint = auto_checkpoint;
  auto r = VeltoDB::open(o);
  if (!r.ok()) {
    fprintf(stderr, "open: %s\n", r.error().to_string().c_str());
    abort();
  }
  return std::move(r).value();
}

void must(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "%s failed\n", what);
    abort();
  }
}

// A checkpointed store of `rows` rows, built once per row count.
struct Store {
  TempDir dir;
  std::string path;
  uint64_t snapshot_bytes = 0;
};

Store& store_of(int rows) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& s = stores[rows];
  if (!s) {
    s = std::make_unique<Store>();
    s->path = s->dir.path + "/store.db";
    auto db = open_db(s->path, true);
    must(db->execute(kSchema).ok(), "schema");
    must(db->execute("BEGIN").ok(), "begin");
    for (int i = 0; i < rows; ++i) must(db->execute_params(kInsert, row_params(i)).ok(), "insert");
    must(db->execute("COMMIT").ok(), "commit");
    must(db->checkpoint().ok(), "checkpoint");
    uint8_t head[16];
    int fd = ::open(s->path.c_str(), O_RDONLY);
    must(::pread(fd, head, 16, 4096) == 16, "read page 1");
    ::close(fd);
    s->snapshot_bytes = base::get_u32_le(head + 12);
  }
  return *s;
}

// The whole snapshot written anew, as by the first checkpoint after open
// (the handle knows nothing of the text on disk; pages that come out the
// same are left alone).
void BM_Checkpoint(benchmark::State& state) {
  Store& s = store_of(int(state.range(0)));
  auto db = open_db(s.path, state.range(1) == 0);
  for (auto _ : state) {
    state_of(*db).snapshot_memo.reset();
    must(db->checkpoint().ok(), "checkpoint");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.snapshot_bytes));
  state.counters["snapshot_MB"] = double(s.snapshot_bytes) / 1e6;
}
BENCHMARK(BM_Checkpoint)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// CheckpointAppend/<rows>/<appended>/<sync>: a store of `rows` rows takes
// `appended` more (untimed), then the timed checkpoint writes them: the
// text of the rows already on disk is reused.
void BM_CheckpointAppend(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.path + "/store.db";
  const int rows = int(state.range(0)), appended = int(state.range(1));
  auto db = open_db(path, state.range(2) == 0);
  must(db->execute(kSchema).ok(), "schema");
  int next = 0;
  auto add = [&](int count) {
    must(db->execute("BEGIN").ok(), "begin");
    for (int i = 0; i < count; ++i, ++next)
      must(db->execute_params(kInsert, row_params(next)).ok(), "insert");
    must(db->execute("COMMIT").ok(), "commit");
  };
  add(rows);
  must(db->checkpoint().ok(), "checkpoint");
  for (auto _ : state) {
    state.PauseTiming();
    add(appended);
    state.ResumeTiming();
    must(db->checkpoint().ok(), "checkpoint");
  }
  state.counters["rows_per_s"] = benchmark::Counter(double(appended) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CheckpointAppend)
    ->Args({10000, 1000, 0})
    ->Args({100000, 10000, 0})
    ->Args({100000, 10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_Open(benchmark::State& state) {
  Store& s = store_of(int(state.range(0)));
  for (auto _ : state) {
    auto db = open_db(s.path, true);
    benchmark::DoNotOptimize(state_of(*db).catalog.tables.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.snapshot_bytes));
}
BENCHMARK(BM_Open)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Replay(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.path + "/store.db";
  const int n = int(state.range(0));
  {
    auto db = open_db(path, true);
    must(db->execute(kSchema).ok(), "schema");
    for (int i = 0; i < n; ++i) must(db->execute_params(kInsert, row_params(i)).ok(), "insert");
  }  // no checkpoint: the log holds every statement
  for (auto _ : state) {
    auto db = open_db(path, true);
    if (state_of(*db).table("signal_sessions")->rows.size() != size_t(n)) abort();
  }
  state.counters["statements"] = n;
}
BENCHMARK(BM_Replay)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWrite(benchmark::State& state) {
  Store& s = store_of(int(state.range(0)));
  TempDir dir;
  std::string buf(s.snapshot_bytes, 'x');
  const std::string path = dir.path + "/raw";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    must(::pwrite(fd, buf.data(), buf.size(), 0) == ssize_t(buf.size()), "pwrite");
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.snapshot_bytes));
}
BENCHMARK(BM_RawWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
