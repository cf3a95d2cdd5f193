// The session engine's write-back, cold reads and reopen without the
// JavaScript layer, phase by phase, so each can be profiled on its own
// (the comparison against better-sqlite3 is session_bench.js).
//
//   bench_session_engine [--benchmark_filter=...]
//
// Each iteration builds a store of N 1 KB records over 10 accounts in a
// fresh directory: puts, one flush per account (with the store's automatic
// checkpoints), flush_all (its checkpoint), close; then reopen and reads of
// random keys. Counters report each phase in ms; only the phase named by the
// benchmark is timed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "session/session_engine.h"

namespace {

using session_engine::SessionEngine;
using Clock = std::chrono::steady_clock;

constexpr int kAccounts = 10;
constexpr size_t kRecordBytes = 1024;
constexpr int kReads = 10000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string account_of(int i) {
  return "acct-" + std::to_string(i % kAccounts);
}
std::string peer_of(int i) {
  return "peer-" + std::to_string(i);
}

std::unique_ptr<SessionEngine> open_store(const std::string& path, bool auto_checkpoint) {
  db_engine::VeltoDBOptions o;
  o.path = path;
  o.auto_checkpoint = auto_checkpoint;
  session_engine::SessionStoreConfig config;
  config.max_cache_entries = 500;
  config.max_cache_bytes = 33554432;
  config.cache_ttl_ms = 300000;
  auto r = SessionEngine::open(std::move(o), "bench passphrase", config);
  check(r.ok(), "open");
  return std::move(r).value();
}

struct Phases {
  double put = 0, flush = 0, flush_all = 0, reopen = 0, reads = 0;
};

// One full round in a fresh directory.
// Without `full`, the round stops after the account flushes (for profiling
// the flush path alone).
Phases round_trip(int n, bool auto_checkpoint, bool full) {
  char tmpl[] = "/tmp/bench_session_XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  const std::string dir = tmpl, path = dir + "/store.db";
  std::mt19937 rng(3);
  std::vector<uint8_t> record(kRecordBytes);
  for (auto& b : record) b = uint8_t(rng());

  Phases p;
  {
    auto e = open_store(path, auto_checkpoint);
    for (int a = 0; a < kAccounts; ++a)
      check(e->create_session(account_of(a), "ident-" + std::to_string(a)).ok(), "create");
    auto t = Clock::now();
    for (int i = 0; i < n; ++i) {
      record[0] = uint8_t(i);
      check(e->put_signal_session(account_of(i), peer_of(i), record).ok(), "put");
    }
    p.put = ms_since(t);
    t = Clock::now();
    uint64_t written = 0;
    for (int a = 0; a < kAccounts; ++a) {
      auto f = e->flush_account(account_of(a));
      check(f.ok(), "flush");
      written += *f;
    }
    p.flush = ms_since(t);
    check(written == uint64_t(n), "flush count");
    if (!full) {
      e.reset();
      std::filesystem::remove_all(dir);
      return p;
    }
    t = Clock::now();
    check(e->flush_all().ok(), "flush_all");
    p.flush_all = ms_since(t);
  }
  auto t = Clock::now();
  auto e = open_store(path, auto_checkpoint);
  p.reopen = ms_since(t);
  t = Clock::now();
  for (int k = 0; k < std::min(n, kReads); ++k) {
    int i = int(rng() % unsigned(n));
    auto g = e->get_signal_session(account_of(i), peer_of(i));
    check(g.ok() && g->has_value() && (*g)->size() == kRecordBytes, "read");
  }
  p.reads = ms_since(t);
  e.reset();
  std::filesystem::remove_all(dir);
  return p;
}

void BM_SessionRound(benchmark::State& state) {
  const int n = int(state.range(0));
  const bool auto_checkpoint = state.range(1) != 0;
  const bool full = state.range(2) != 0;
  Phases sum;
  int rounds = 0;
  for (auto _ : state) {
    Phases p = round_trip(n, auto_checkpoint, full);
    sum.put += p.put;
    sum.flush += p.flush;
    sum.flush_all += p.flush_all;
    sum.reopen += p.reopen;
    sum.reads += p.reads;
    ++rounds;
  }
  state.counters["put_ms"] = sum.put / rounds;
  state.counters["flush_ms"] = sum.flush / rounds;
  state.counters["flush_us_per_rec"] = sum.flush * 1000 / rounds / n;
  if (full) {
    state.counters["flushall_ms"] = sum.flush_all / rounds;
    state.counters["reopen_ms"] = sum.reopen / rounds;
    state.counters["reads_per_s"] = double(std::min(n, kReads)) * rounds / (sum.reads / 1000);
  }
  state.counters["writeback_rec_per_s"] = double(n) * rounds / ((sum.put + sum.flush) / 1000);
}

// Cold reads alone: a store of N records is built and reopened once, then
// its keys are read in random order (the 500-entry cache holds few of them,
// so nearly every read goes to the database and unseals).
void BM_ColdReads(benchmark::State& state) {
  const int n = int(state.range(0));
  char tmpl[] = "/tmp/bench_session_XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  const std::string dir = tmpl, path = dir + "/store.db";
  std::vector<uint8_t> record(kRecordBytes, 0x5a);
  {
    auto e = open_store(path, false);
    for (int a = 0; a < kAccounts; ++a)
      check(e->create_session(account_of(a), "ident-" + std::to_string(a)).ok(), "create");
    for (int i = 0; i < n; ++i)
      check(e->put_signal_session(account_of(i), peer_of(i), record).ok(), "put");
    check(e->flush_all().ok(), "flush_all");
  }
  auto e = open_store(path, true);
  // Every key once, in random order, then again: the rows read are spread
  // over the whole store, as cold reads are.
  std::mt19937 rng(5);
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[size_t(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(order.size());
  for (int i : order) keys.emplace_back(account_of(i), peer_of(i));
  size_t k = 0;
  for (auto _ : state) {
    const auto& [a, p] = keys[k++ % keys.size()];
    auto g = e->get_signal_session(a, p);
    if (!g.ok() || !g->has_value()) state.SkipWithError("read");
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations());
  e.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ColdReads)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Arguments: N; automatic checkpoints on (1, as the store runs) or off (0,
// to see the flush path alone); the full round (1) or puts and flushes only.
BENCHMARK(BM_SessionRound)
    ->Args({1000, 1, 1})
    ->Args({10000, 1, 1})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({100000, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
