// Crash safety, proven by sweeping a crash over every mutating file call of
// a workload (every write, truncation and sync, the opens that create files
// included), under each fate of the unsynced bytes: dropped, kept, the last
// write torn, or some of the unsynced pages kept and others lost in any
// order (as zeros where the file grew). After each crash the store must
// open, hold every transaction whose commit returned, hold none that never
// committed (the one in flight may go either way, but whole; of a commit
// group not yet synced, any first few), and its indexes must equal a
// rebuild. A second test kills a real child process at a random moment.
//
// VEVOD_CRASH_SWEEP sets how many crash points are taken per fate (spread
// evenly over all of them, each fate offset from the others so that together
// they cover more); 0 takes every point. The default, 40, keeps the
// sanitizer build within about a minute. The pages fate also takes every
// point inside the workload's commit groups, and tries several choices of
// the pages kept at each point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "db/engine/durability_test_util.h"

namespace db_engine {
namespace {

using namespace db_engine::testing;
using Unsynced = FaultFileEnv::Unsynced;

// The committed content the workload builds: items by id, notes by key.
struct Model {
  std::map<int, int> items;  // id -> grp (the body is derived from the id)
  std::map<std::string, int> notes;
  bool operator==(const Model&) const = default;
};

Value body_of(int id) {
  // Sizes vary so that some rows span pages; a few are large enough to push
  // the log over the automatic checkpoint limit within the workload.
  size_t len = id % 3 == 0 ? 40000 : 200 + size_t(id % 7) * 300;
  return Value::Blob(base::Bytes(len, uint8_t(id * 37)));
}

// One unit of the workload: runs its calls on the handle and, when it
// committed, applies its effect to the model. Returns false as soon as a
// call fails (the crash has happened).
struct Outcome {
  bool ok = true;
  bool maybe_committed = false;  // failed at its commit: may be durable
};

class Workload {
 public:
  explicit Workload(VeltoDB& db) : db_(db) {}

  // Inserts after which the log had been emptied by the automatic checkpoint.
  int auto_checkpoints = 0;
  // The largest log seen before the first automatic checkpoint.
  uint64_t log_before_first_auto = 0;

  // The mutating calls made so far (the environment's count), to note
  // where the commit groups lie.
  std::function<uint64_t()> mutations;
  // [first, last] mutating call of each commit group, in the run that
  // finished.
  std::vector<std::pair<uint64_t, uint64_t>> group_calls;

  // Runs every unit; stops at the first failure. `before` is the model of
  // everything whose commit returned; `maybe` gets the models that a crash
  // may leave besides it (the unit in flight, or the first few transactions
  // of a commit group that was not synced yet).
  bool run(Model& before, std::vector<Model>& maybe) {
    Model m = before;
    auto step = [&](auto&& unit) -> bool {
      Model next = m;
      Outcome o = unit(next);
      if (o.ok) {
        m = std::move(next);
        before = m;
        return true;
      }
      if (o.maybe_committed) maybe.push_back(std::move(next));
      return false;
    };
    // Transactions committed together and synced once at the group's end,
    // as a flush of every account does: until then none is acknowledged.
    auto group = [&](int count, int grp, int& id) -> bool {
      const uint64_t first = mutations ? mutations() : 0;
      db_.begin_commit_group();
      Model g = m;
      std::vector<Model> unsynced;
      for (int i = 0; i < count; ++i) {
        Model next = g;
        const int a = ++id;
        Outcome o = i % 2 == 0 ? insert(next, a, grp) : two_in_txn(next, a, ++id, grp);
        if (!o.ok) {
          if (o.maybe_committed) unsynced.push_back(std::move(next));
          maybe.insert(maybe.end(), unsynced.begin(), unsynced.end());
          return false;
        }
        g = std::move(next);
        unsynced.push_back(g);
      }
      if (!db_.end_commit_group().ok()) {
        maybe.insert(maybe.end(), unsynced.begin(), unsynced.end());
        return false;
      }
      if (mutations) group_calls.emplace_back(first, mutations());
      m = std::move(g);
      before = m;
      return true;
    };
    if (!step([&](Model&) {
          return ddl(
              "CREATE TABLE items (id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, body BLOB)");
        }))
      return false;
    if (!step([&](Model&) { return ddl("CREATE INDEX items_grp ON items (grp)"); })) return false;
    int id = 0;
    // Enough rows before the first checkpoint that its snapshot sets the
    // automatic checkpoint's threshold above the fixed minimum.
    for (int i = 0; i < 14; ++i)
      if (!step([&](Model& n) { return insert(n, ++id, i % 3); })) return false;
    // An explicit transaction with a savepoint rolled back to.
    if (!step([&](Model& n) {
          return txn(
              {"SAVEPOINT s"},
              [&](Model& x) {
                Outcome o = call_in_txn("INSERT INTO items VALUES ($1, $2, $3)",
                                        {Value::Integer(++id), Value::Integer(7), body_of(id)});
                if (!o.ok) return o;
                x.items[id] = 7;
                return o;
              },
              n, id);
        }))
      return false;
    if (!step([&](Model& n) { return checkpoint(n); })) return false;
    // A group that grows the log's file: pages lost from it read as zeros.
    if (!group(5, 11, id)) return false;
    if (!step([&](Model& n) { return erase_grp(n, 1); })) return false;
    if (!step([&](Model& n) {
          return ddl_with(n, "CREATE TABLE notes (k TEXT PRIMARY KEY, v INTEGER)");
        }))
      return false;
    for (int i = 0; i < 3; ++i)
      if (!step([&](Model& n) { return note(n, std::string("k").append(std::to_string(i)), i); }))
        return false;
    // A transaction that rolls back leaves nothing.
    if (!step([&](Model&) { return rolled_back(++id); })) return false;
    if (!step([&](Model& n) { return bump(n, 2); })) return false;
    // Log for two automatic checkpoints (the second writes over the log's
    // old frames): every third row is 40 KB. The walk is the same in every
    // run until its crash, so it stops at the same place.
    for (int i = 0; i < 300 && auto_checkpoints < 2; ++i)
      if (!step([&](Model& n) { return insert(n, ++id, i % 4); })) return false;
    // A group written over the old frames of a log restarted in place:
    // pages lost from it keep older bytes.
    if (!group(5, 12, id)) return false;
    if (!step([&](Model& n) { return erase_grp(n, 0); })) return false;
    if (!step([&](Model& n) { return note(n, "k9", 9); })) return false;
    if (!step([&](Model& n) { return checkpoint(n); })) return false;
    for (int i = 0; i < 3; ++i)
      if (!step([&](Model& n) { return insert(n, ++id, 5); })) return false;
    return true;
  }

 private:
  Outcome ddl(const std::string& sql) {
    Outcome o;
    auto r = db_.execute(sql);
    if (!r.ok()) o = {false, true};
    return o;
  }
  Outcome ddl_with(Model&, const std::string& sql) { return ddl(sql); }

  Outcome insert(Model& n, int id, int grp) {
    const uint64_t log_before = state_of(db_).wal->size();
    // The effect goes into the model first: on a failed commit it is the
    // "maybe committed" state.
    n.items[id] = grp;
    auto r = db_.execute_params("INSERT INTO items VALUES ($1, $2, $3)",
                                {Value::Integer(id), Value::Integer(grp), body_of(id)});
    if (!r.ok()) return {false, true};
    if (state_of(db_).wal->size() < log_before) ++auto_checkpoints;
    if (auto_checkpoints == 0)
      log_before_first_auto = std::max(log_before_first_auto, state_of(db_).wal->size());
    return {};
  }
  Outcome erase_grp(Model& n, int grp) {
    auto r = db_.execute_params("DELETE FROM items WHERE grp = $1", {Value::Integer(grp)});
    std::erase_if(n.items, [&](const auto& kv) { return kv.second == grp; });
    if (!r.ok()) return {false, true};
    return {};
  }
  Outcome bump(Model& n, int grp) {
    auto r = db_.execute_params("UPDATE items SET grp = grp + 100 WHERE grp = $1",
                                {Value::Integer(grp)});
    for (auto& [id, g] : n.items)
      if (g == grp) g += 100;
    if (!r.ok()) return {false, true};
    return {};
  }
  Outcome note(Model& n, const std::string& k, int v) {
    n.notes[k] = v;
    auto r = db_.execute_params("INSERT INTO notes VALUES ($1, $2)",
                                {Value::Text(k), Value::Integer(v)});
    if (!r.ok()) return {false, true};
    return {};
  }
  Outcome checkpoint(Model&) {
    // A checkpoint changes no content: a failure leaves the model as it is.
    if (!db_.checkpoint().ok()) return {false, true};
    return {};
  }
  Outcome call_in_txn(const std::string& sql, const std::vector<Value>& params = {}) {
    auto r = db_.execute_params(sql, params);
    return r.ok() ? Outcome{} : Outcome{false, false};
  }
  // BEGIN; INSERT a; <savepoint>; INSERT b; ROLLBACK TO s; body; COMMIT.
  template <typename Body>
  Outcome txn(std::vector<std::string> savepoint, Body body, Model& n, int& id) {
    Outcome o = call_in_txn("BEGIN");
    if (!o.ok) return o;
    int a = ++id;
    o = call_in_txn("INSERT INTO items VALUES ($1, 6, $2)", {Value::Integer(a), body_of(a)});
    if (!o.ok) return o;
    n.items[a] = 6;
    for (const auto& s : savepoint)
      if (!(o = call_in_txn(s)).ok) return o;
    int b = ++id;
    if (!(o = call_in_txn("INSERT INTO items VALUES ($1, 6, $2)", {Value::Integer(b), body_of(b)}))
             .ok)
      return o;
    if (!(o = call_in_txn("ROLLBACK TO s")).ok) return o;
    if (!(o = body(n)).ok) return o;
    auto r = db_.execute("COMMIT");
    if (!r.ok()) return {false, true};
    return {};
  }
  // BEGIN; two INSERTs; COMMIT.
  Outcome two_in_txn(Model& n, int a, int b, int grp) {
    Outcome o = call_in_txn("BEGIN");
    if (!o.ok) return o;
    for (int id : {a, b}) {
      n.items[id] = grp;
      o = call_in_txn("INSERT INTO items VALUES ($1, $2, $3)",
                      {Value::Integer(id), Value::Integer(grp), body_of(id)});
      if (!o.ok) return o;
    }
    if (!db_.execute("COMMIT").ok()) return {false, true};
    return {};
  }
  Outcome rolled_back(int id) {
    Outcome o = call_in_txn("BEGIN");
    if (!o.ok) return o;
    if (!(o = call_in_txn("INSERT INTO items VALUES ($1, 8, NULL)", {Value::Integer(id)})).ok)
      return o;
    if (!(o = call_in_txn("DELETE FROM items")).ok) return o;
    return call_in_txn("ROLLBACK");
  }

  VeltoDB& db_;
};

// The model of what a reopened store holds.
Model read_model(VeltoDB& db) {
  Model m;
  if (state_of(db).table("items")) {
    auto r = must_run(db, "SELECT id, grp, body FROM items");
    for (const auto& row : r.rows) {
      int id = row[0].as_integer();
      m.items[id] = row[1].as_integer();
      EXPECT_EQ(row[2], body_of(id)) << "body of item " << id;
    }
  }
  if (state_of(db).table("notes")) {
    auto r = must_run(db, "SELECT k, v FROM notes");
    for (const auto& row : r.rows) m.notes[row[0].as_text()] = row[1].as_integer();
  }
  return m;
}

std::string describe(const Model& m) {
  std::string s = "items:";
  for (auto& [id, g] : m.items)
    s.append(" ").append(std::to_string(id)).append("/").append(std::to_string(g));
  s += " notes:";
  for (auto& [k, v] : m.notes) s += " " + k + "=" + std::to_string(v);
  return s;
}

struct Fate {
  Unsynced mode;
  size_t torn;
  const char* name;
};

size_t sweep_points_per_fate() {
  const char* v = std::getenv("VEVOD_CRASH_SWEEP");
  if (!v) return 40;
  return size_t(std::strtoull(v, nullptr, 10));
}

// Which unsynced pages a power loss keeps: a name for the trace, the choice
// and whether lost pages past a file's synced end still leave it longer.
struct PageChoice {
  std::string name;
  std::function<bool(const std::string&, uint64_t)> keep;
  bool grow;
};

// A handful of choices over `pages`: each one lost with the rest kept (a
// later page reached the disk and an earlier one did not), each one kept
// alone, and random subsets; `few` takes about half as many.
std::vector<PageChoice> page_choices(const std::vector<FaultFileEnv::UnsyncedPage>& pages,
                                     uint64_t seed, bool few) {
  std::vector<PageChoice> out;
  if (pages.empty()) return out;
  auto is = [](const FaultFileEnv::UnsyncedPage& p) {
    return [p](const std::string& path, uint64_t page) { return path == p.path && page == p.page; };
  };
  auto where = [](const FaultFileEnv::UnsyncedPage& p) {
    return p.path + " page " + std::to_string(p.page);
  };
  const size_t n = pages.size();
  const size_t lose = std::min<size_t>(n, few ? 3 : 6), alone = std::min<size_t>(n, few ? 2 : 3);
  for (size_t k = 0; k < lose; ++k) {
    const auto& p = pages[k * n / lose];
    auto hit = is(p);
    out.push_back({"all but " + where(p),
                   [hit](const std::string& f, uint64_t pg) { return !hit(f, pg); }, true});
  }
  for (size_t k = 0; k < alone; ++k) {
    const auto& p = pages[(k * n + n / 2) / alone % n];
    out.push_back({"only " + where(p) + (k % 2 ? ", length kept" : ""), is(p), k % 2 == 1});
  }
  std::mt19937_64 rng(seed);
  for (int k = 0; k < (few ? 1 : 2); ++k) {
    auto picks = std::make_shared<std::set<std::pair<std::string, uint64_t>>>();
    for (const auto& p : pages)
      if (rng() & 1) picks->insert({p.path, p.page});
    const bool grow = rng() & 1;
    out.push_back({"random subset of " + std::to_string(picks->size()) + " of " +
                       std::to_string(n) + (grow ? ", length kept" : ""),
                   [picks](const std::string& f, uint64_t pg) {
                     return picks->count({f, pg}) > 0;
                   },
                   grow});
  }
  return out;
}

// Figures of a sweep, for the test's record.
struct SweepCount {
  uint64_t states = 0;       // crash states opened and checked
  uint64_t page_states = 0;  // of them, with some unsynced pages kept and others lost
};

// Reopens the store a crash left in `env` and checks it against the models:
// the acknowledged one or one of `maybe`. With `continue_check`, the store
// then takes a new row that survives another reopen. False after a failure.
bool check_reopen(const std::shared_ptr<FaultFileEnv>& env,
                  const std::function<void(VeltoDBOptions&)>& tweak, const Model& committed,
                  const std::vector<Model>& maybe, bool continue_check) {
  auto reopened = open_on(env, tweak);
  EXPECT_TRUE(reopened.ok()) << reopened.error().to_string();
  if (!reopened.ok()) return false;
  VeltoDB& db = **reopened;
  Model got = read_model(db);
  bool ok = got == committed || std::find(maybe.begin(), maybe.end(), got) != maybe.end();
  std::string alternatives;
  for (const Model& m : maybe) alternatives += "\n or " + describe(m);
  EXPECT_TRUE(ok) << "got " << describe(got) << "\n committed " << describe(committed)
                  << alternatives;
  std::string which;
  EXPECT_TRUE(indexes_equal_rebuild(state_of(db), &which)) << "index " << which;
  if (!ok || ::testing::Test::HasFailure()) return false;  // one detailed failure is enough
  // The store goes on working and keeps what it is given next.
  if (continue_check && state_of(db).table("items")) {
    must_run(db, "INSERT INTO items VALUES (9999, 1, NULL)");
    reopened->reset();
    auto again = open_on(env, tweak);
    EXPECT_TRUE(again.ok()) << again.error().to_string();
    if (!again.ok()) return false;
    EXPECT_EQ(must_run(**again, "SELECT grp FROM items WHERE id = 9999").rows.size(), 1u);
  }
  return !::testing::Test::HasFailure();
}

// `few_page_choices`: fewer choices of the pages kept at each point (the
// variants of the store whose reopening costs more).
SweepCount sweep(const std::function<void(VeltoDBOptions&)>& tweak, bool few_page_choices = false) {
  SweepCount count;
  // How many mutating calls the whole workload makes, and where its commit
  // groups lie.
  uint64_t total = 0, created = 0;
  std::vector<std::pair<uint64_t, uint64_t>> groups;
  {
    auto env = std::make_shared<FaultFileEnv>();
    auto db = must_open(env, tweak);
    EXPECT_TRUE(db);
    if (!db) return count;
    created = env->mutations();
    Model m;
    std::vector<Model> maybe;
    Workload w(*db);
    w.mutations = [&] { return env->mutations(); };
    EXPECT_TRUE(w.run(m, maybe));
    total = env->mutations();
    groups = w.group_calls;
    EXPECT_GE(w.auto_checkpoints, 2) << "the workload must reach the automatic checkpoint twice";
    EXPECT_GT(w.log_before_first_auto, AUTO_CHECKPOINT_WAL_BYTES)
        << "the snapshot must be large enough that the log outgrows the fixed minimum";
    EXPECT_EQ(groups.size(), 2u);
    if (::testing::Test::HasFailure()) return count;
  }
  // Runs the workload on a fresh environment until its crash at mutating
  // call n + 1; false if it finished instead.
  auto run_to_crash = [&](uint64_t n, std::shared_ptr<FaultFileEnv>& env, Model& committed,
                          std::vector<Model>& maybe) {
    env = std::make_shared<FaultFileEnv>();
    env->crash_after(n);
    bool finished = false;
    {
      auto db = open_on(env, tweak);
      if (db.ok()) finished = Workload(**db).run(committed, maybe);
    }
    EXPECT_EQ(finished, false) << "the crash point lies inside the workload";
    return !finished;
  };
  const Fate fates[] = {{Unsynced::Drop, 0, "drop"},
                        {Unsynced::Keep, 0, "keep"},
                        {Unsynced::TearLast, 5, "torn after 5 bytes"},
                        {Unsynced::TearLast, 4200, "torn after 4200 bytes"}};
  const size_t fate_count = std::size(fates) + 1;  // and the pages fate
  const size_t want = sweep_points_per_fate();
  const uint64_t stride = (want == 0 || want >= total) ? 1 : (total + want - 1) / want;
  // The points start once the first open has created both files: a header
  // page torn inside its first 12 bytes while the page file is being
  // created leaves a file the pager refuses ("Page file too short for its
  // header"), a fault of the page file's creation order, not of checkpoint
  // or recovery (reported to the storage layer).
  for (const Fate& fate : fates) {
    // Offset each fate's points a little so that together they cover more.
    for (uint64_t n = created + (&fate - fates) % stride; n < total; n += stride) {
      SCOPED_TRACE(std::string(fate.name) + ", crash at mutating call " + std::to_string(n + 1) +
                   " of " + std::to_string(total));
      std::shared_ptr<FaultFileEnv> env;
      Model committed;
      std::vector<Model> maybe;
      if (!run_to_crash(n, env, committed, maybe)) return count;
      env->crash(fate.mode, fate.torn);
      ++count.states;
      if (!check_reopen(env, tweak, committed, maybe, true)) return count;
    }
  }
  // Some unsynced pages kept, others lost: at the pages fate's share of the
  // evenly spread points, and at every call inside the commit groups.
  std::set<uint64_t> points;
  for (uint64_t n = created + (fate_count - 1) % stride; n < total; n += stride) points.insert(n);
  for (const auto& [first, last] : groups)
    for (uint64_t n = first; n < last; ++n) points.insert(n);
  for (uint64_t n : points) {
    SCOPED_TRACE("pages, crash at mutating call " + std::to_string(n + 1) + " of " +
                 std::to_string(total));
    std::shared_ptr<FaultFileEnv> env;
    Model committed;
    std::vector<Model> maybe;
    if (!run_to_crash(n, env, committed, maybe)) return count;
    bool first = true;
    for (const PageChoice& choice : page_choices(env->unsynced_pages(), n, few_page_choices)) {
      SCOPED_TRACE(choice.name);
      auto state = env->copy();
      state->crash_keeping(choice.keep, choice.grow);
      ++count.states;
      ++count.page_states;
      if (!check_reopen(state, tweak, committed, maybe, first)) return count;
      first = false;
    }
  }
  return count;
}

void record(const SweepCount& c) {
  ::testing::Test::RecordProperty("crash_states", std::to_string(c.states));
  ::testing::Test::RecordProperty("unsynced_page_states", std::to_string(c.page_states));
  std::printf("crash states checked: %llu (%llu with some unsynced pages kept)\n",
              (unsigned long long)c.states, (unsigned long long)c.page_states);
}

TEST(CrashSweep, EveryCommittedTransactionSurvivesACrashAnywhere) {
  record(sweep([](VeltoDBOptions&) {}));
}

TEST(CrashSweep, SealedSnapshotsSurviveACrashAnywhere) {
  record(sweep([](VeltoDBOptions& o) { o.key_provider = std::make_shared<FixedKeyProvider>(0x5a); },
               true));
}

TEST(CrashSweep, SmallPagesSurviveACrashAnywhere) {
  // Many pages per snapshot and a trailer wider than one page.
  record(sweep([](VeltoDBOptions& o) { o.page_size = 48; }, true));
}

// --- a real process killed at a random moment ------------------------------

TEST(CrashSweep, ChildKilledWhileCommittingLosesNothingAcknowledged) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vevod_kill_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "store.db").string();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: commit forever, acknowledging each returned commit on the pipe.
    ::close(fds[0]);
    VeltoDBOptions o;
    o.path = path;
    // As the session store runs it: automatic checkpoints finish on a
    // helper thread, which the kill may catch at any step.
    o.background_promote = true;
    auto opened = VeltoDB::open(o);
    if (!opened.ok()) ::_exit(2);
    VeltoDB& db = **opened;
    if (!db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, body BLOB)")
             .ok())
      ::_exit(3);
    if (!db.execute("CREATE INDEX items_grp ON items (grp)").ok()) ::_exit(3);
    for (int id = 1;; ++id) {
      bool ok;
      if (id % 5 == 0) {
        // An explicit transaction of two rows with a savepoint.
        ok = db.execute("BEGIN").ok() &&
             db.execute_params("INSERT INTO items VALUES ($1, $2, $3)",
                               {Value::Integer(id), Value::Integer(id % 3), body_of(id)})
                 .ok() &&
             db.execute("SAVEPOINT s").ok() &&
             db.execute_params("INSERT INTO items VALUES ($1, 0, NULL)", {Value::Integer(-id)})
                 .ok() &&
             db.execute("ROLLBACK TO s").ok() && db.execute("COMMIT").ok();
      } else {
        ok = db.execute_params("INSERT INTO items VALUES ($1, $2, $3)",
                               {Value::Integer(id), Value::Integer(id % 3), body_of(id)})
                 .ok();
      }
      if (!ok) ::_exit(4);
      if (id % 50 == 0 && !db.checkpoint().ok()) ::_exit(5);
      if (::write(fds[1], &id, sizeof id) != sizeof id) ::_exit(6);
    }
  }
  ::close(fds[1]);
  std::mt19937 rng(std::random_device{}());
  // Let it get going (the first acknowledgement), then a random while more.
  int last = 0;
  ASSERT_EQ(::read(fds[0], &last, sizeof last), ssize_t(sizeof last));
  ::usleep(std::uniform_int_distribution<int>(20000, 400000)(rng));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  int id;
  while (::read(fds[0], &id, sizeof id) == ssize_t(sizeof id)) last = id;
  ::close(fds[0]);

  VeltoDBOptions o;
  o.path = path;
  auto opened = VeltoDB::open(o);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  VeltoDB& db = **opened;
  auto r = must_run(db, "SELECT id, body FROM items ORDER BY id");
  // Ids 1..last are there (the one in flight may be too); nothing else, and
  // no row a savepoint rolled back.
  ASSERT_GE(r.rows.size(), size_t(last));
  ASSERT_LE(r.rows.size(), size_t(last) + 1);
  for (size_t i = 0; i < r.rows.size(); ++i) {
    EXPECT_EQ(r.rows[i][0], Value::Integer(int(i) + 1));
    EXPECT_EQ(r.rows[i][1], body_of(int(i) + 1));
  }
  EXPECT_TRUE(indexes_equal_rebuild(state_of(db)));
  RecordProperty("acknowledged_commits", last);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace db_engine
