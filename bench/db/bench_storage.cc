// Storage layer throughput on the real file system (a temporary directory):
// log appends without and with a data sync, and page write-back through the
// buffer pool. The raw pwrite/fdatasync loops beside them are the floor the
// operating system gives for the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/storage/buffer_pool.h"
#include "db/storage/pager.h"
#include "db/storage/wal.h"

using namespace db_engine;

namespace {

// Counts data syncs on the way to the POSIX environment.
class CountingEnv final : public FileEnv {
 public:
  struct CountingFile final : File {
    CountingFile(std::unique_ptr<File> f, CountingEnv& env) : f_(std::move(f)), env_(env) {}
    DbResult<size_t> read_at(uint64_t o, std::span<uint8_t> b) override {
      return f_->read_at(o, b);
    }
    DbResult<void> write_at(uint64_t o, base::ByteView d) override {
      ++env_.writes;
      return f_->write_at(o, d);
    }
    DbResult<uint64_t> length() override { return f_->length(); }
    DbResult<void> truncate(uint64_t l) override { return f_->truncate(l); }
    DbResult<void> sync_data() override {
      ++env_.data_syncs;
      return f_->sync_data();
    }
    DbResult<void> sync_all() override { return f_->sync_all(); }
    std::unique_ptr<File> f_;
    CountingEnv& env_;
  };
  DbResult<OpenedFile> open_file(const std::string& p) override {
    BASE_ASSIGN_OR_RETURN(OpenedFile o, FileEnv::posix().open_file(p));
    o.file = std::make_unique<CountingFile>(std::move(o.file), *this);
    return o;
  }
  bool exists(const std::string& p) override { return FileEnv::posix().exists(p); }
  DbResult<void> create_dirs(const std::string& p) override {
    return FileEnv::posix().create_dirs(p);
  }
  DbResult<void> sync_dir(const std::string& p) override { return FileEnv::posix().sync_dir(p); }
  uint64_t writes = 0, data_syncs = 0;
};

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/bench_storage_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A statement record whose JSON text is 200 bytes.
WalPayload record_200() {
  WalSql sql{42, "INSERT INTO signal_sessions (account_id, peer_id, record) VALUES ($1, $2, $3)",
             "[]"};
  std::string text;
  (void)append_wal_record_json(text, 1000000, {sql});
  sql.params_json.append(200 - text.size(), 'x');
  return {sql};
}

constexpr uint64_t kLogCap = uint64_t(64) << 20;  // empty the log past 64 MB

void BM_WalAppendNoSync(benchmark::State& state) {
  TempDir dir;
  CountingEnv env;
  auto wal = WalManager::open(env, dir.path + "/s.db");
  WalPayload p = record_200();
  for (auto _ : state) {
    if (!wal->append(p, false).ok()) state.SkipWithError("append failed");
    if (wal->size() > kLogCap) (void)wal->truncate();
  }
  (void)wal->flush();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 200);
  state.counters["writes_per_record"] = double(env.writes) / double(state.iterations());
}
BENCHMARK(BM_WalAppendNoSync)->UseRealTime();

// An autocommit statement with fsync switched off: Begin, Sql, unsynced
// Commit; the Commit makes the group reach the file.
void BM_WalAutocommitNoSync(benchmark::State& state) {
  TempDir dir;
  auto wal = WalManager::open(FileEnv::posix(), dir.path + "/s.db");
  WalPayload p = record_200();
  for (auto _ : state) {
    (void)wal->append({WalBegin{42}}, false);
    (void)wal->append(p, false);
    if (!wal->append({WalCommit{42}}, false).ok()) state.SkipWithError("append failed");
    if (wal->size() > kLogCap) (void)wal->truncate();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalAutocommitNoSync)->UseRealTime();

// A committed autocommit statement: Begin, Sql, Commit with a data sync.
void BM_WalCommitSync(benchmark::State& state) {
  TempDir dir;
  CountingEnv env;
  auto wal = WalManager::open(env, dir.path + "/s.db");
  WalPayload p = record_200();
  uint64_t syncs0 = env.data_syncs;
  for (auto _ : state) {
    (void)wal->append({WalBegin{42}}, false);
    (void)wal->append(p, false);
    if (!wal->append({WalCommit{42}}, true).ok()) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fdatasync_per_commit"] =
      double(env.data_syncs - syncs0) / double(state.iterations());
}
BENCHMARK(BM_WalCommitSync)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Floors: one pwrite of a 208-byte frame, and one with fdatasync.
void BM_RawPwrite208(benchmark::State& state) {
  TempDir dir;
  int fd = ::open((dir.path + "/raw").c_str(), O_RDWR | O_CREAT, 0644);
  char buf[208] = {1};
  off_t off = 0;
  for (auto _ : state) {
    if (::pwrite(fd, buf, sizeof buf, off) != sizeof buf) state.SkipWithError("pwrite failed");
    off += sizeof buf;
    if (off > off_t(kLogCap)) off = 0;
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_RawPwrite208)->UseRealTime();

void BM_RawPwriteFdatasync(benchmark::State& state) {
  TempDir dir;
  int fd = ::open((dir.path + "/raw").c_str(), O_RDWR | O_CREAT, 0644);
  char buf[300] = {1};
  off_t off = 0;
  for (auto _ : state) {
    if (::pwrite(fd, buf, sizeof buf, off) != sizeof buf || ::fdatasync(fd) != 0)
      state.SkipWithError("io failed");
    off += sizeof buf;
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPwriteFdatasync)->Unit(benchmark::kMicrosecond)->UseRealTime();

// flush_all of 10 MB of dirty 4096-byte pages (2560 pages), arg 1 = synced.
void BM_FlushAll10MB(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  constexpr uint64_t kPages = (10u << 20) / 4096;
  TempDir dir;
  auto pager = Pager::open(FileEnv::posix(), dir.path + "/s.db", 4096);
  while (pager->page_count() <= kPages) (void)pager->allocate_page();
  BufferPool pool(kPages + 1);
  uint8_t fill = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++fill;
    for (uint64_t id = 1; id <= kPages; ++id) {
      auto page = pool.fetch_page(*pager, id, sync);
      std::fill((*page)->data.begin() + 16, (*page)->data.end(), fill);
      pool.unpin_page(id, true);
    }
    state.ResumeTiming();
    if (!pool.flush_all(*pager, sync).ok()) state.SkipWithError("flush failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kPages) * 4096);
}
BENCHMARK(BM_FlushAll10MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
