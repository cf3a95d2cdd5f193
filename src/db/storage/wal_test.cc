#include "db/storage/wal.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/crc32.h"
#include "db/storage/fault_file_env.h"
#include "db/storage/wal_scan.h"

namespace db_engine {
namespace {

using base::Bytes;
using Op = FaultFileEnv::Op;
using Unsynced = FaultFileEnv::Unsynced;

const char* kDb = "/db/store.db";
const char* kLog = "/db/store.db.wal";

std::string json(uint64_t lsn, const WalPayload& p) {
  std::string out;
  EXPECT_TRUE(append_wal_record_json(out, lsn, p).ok());
  return out;
}
std::string json(const WalRecord& r) {
  return json(r.lsn, r.payload);
}

std::vector<std::string> texts(const std::vector<WalRecord>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(json(r));
  return out;
}

WalManager open_log(FileEnv& env) {
  auto wal = WalManager::open(env, kDb);
  EXPECT_TRUE(wal.ok()) << wal.error().to_string();
  return std::move(wal).value();
}

// A frame around any text, with a correct length and CRC.
Bytes frame_of_text(std::string_view text) {
  Bytes out(8);
  base::put_u32_le(out.data(), uint32_t(text.size()));
  base::put_u32_le(out.data() + 4, base::crc32(base::as_bytes(text)));
  base::append(out, base::as_bytes(text));
  return out;
}

TEST(WalPath, ExtensionRule) {
  struct Case {
    std::string db;
    std::string log;
  } cases[] = {
      {"store.db", "store.db.wal"},
      {"store", "store.wal"},
      {"/var/a.b/store", "/var/a.b/store.wal"},
      {"dir/store.tar.gz", "dir/store.tar.gz.wal"},
      {".hidden", ".hidden.wal"},
      {"dir/.hidden.db", "dir/.hidden.db.wal"},
      {"store.", "store..wal"},
      {"store.\xff", "store.wal"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_path_for(c.db), c.log) << c.db;
}

TEST(WalRecordJson, ExactTextOfEveryAlternative) {
  struct Case {
    uint64_t lsn;
    WalPayload payload;
    const char* text;
  } cases[] = {
      {12, {WalCommit{7}}, R"({"lsn":12,"payload":{"Commit":{"txn_id":7}}})"},
      {1, {WalBegin{2}}, R"({"lsn":1,"payload":{"Begin":{"txn_id":2}}})"},
      {3,
       {WalRollback{18446744073709551615ull}},
       R"({"lsn":3,"payload":{"Rollback":{"txn_id":18446744073709551615}}})"},
      {9, {WalCheckpoint{9}}, R"({"lsn":9,"payload":{"Checkpoint":{"lsn":9}}})"},
      {11,
       {WalSql{7, "DELETE FROM prekeys WHERE account_id = $1 AND key_id = $2", "[]"}},
       R"({"lsn":11,"payload":{"Sql":{"txn_id":7,"sql":"DELETE FROM prekeys WHERE account_id = $1 AND key_id = $2","params_json":"[]"}}})"},
      {4,
       {WalSql{1, "SELECT 'a\"b'\n", R"([{"Text":"x"}])"}},
       R"({"lsn":4,"payload":{"Sql":{"txn_id":1,"sql":"SELECT 'a\"b'\n","params_json":"[{\"Text\":\"x\"}]"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.lsn, c.payload), c.text);
    auto back = parse_wal_record(c.text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->lsn, c.lsn);
    EXPECT_EQ(json(*back), c.text);
  }
}

TEST(WalRecordJson, ReaderIgnoresUnknownMembersAndNamesMissingOnes) {
  auto reordered = parse_wal_record(
      R"({"extra":[1,{"a":2}],"payload":{"Sql":{"params_json":"[]","x":null,"sql":"S","txn_id":5}},"lsn":2})");
  ASSERT_TRUE(reordered.ok()) << reordered.error();
  EXPECT_EQ(json(*reordered),
            R"({"lsn":2,"payload":{"Sql":{"txn_id":5,"sql":"S","params_json":"[]"}}})");

  struct Bad {
    const char* text;
    const char* needle;
  } bad[] = {
      {R"({"payload":{"Commit":{"txn_id":7}}})", "missing field `lsn`"},
      {R"({"lsn":1,"payload":{"Sql":{"txn_id":7,"sql":"x"}}})", "missing field `params_json`"},
      {R"({"lsn":1,"payload":{"Merge":{"txn_id":7}}})", "unknown variant `Merge`"},
      {R"({"lsn":-1,"payload":{"Commit":{"txn_id":7}}})", "invalid value"},
      {R"({"lsn":1,"payload":{"Commit":{"txn_id":"7"}}})", "invalid type"},
      {R"({"lsn":1,"payload":{"Commit":{"txn_id":7}}} x)", "line 1"},
      {"", "EOF"},
  };
  for (const auto& b : bad) {
    auto r = parse_wal_record(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().find(b.needle), std::string::npos) << b.text << " -> " << r.error();
  }
}

TEST(WalRecordJson, TextThatIsNotUtf8IsRefusedBeforeWriting) {
  std::string out = "keep";
  for (const char* s : {"\xff", "a\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "abc\xe2\x82"}) {
    auto r = append_wal_frame(out, 1, {WalSql{1, s, "[]"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Storage corruption: Log record text is not valid UTF-8");
    EXPECT_EQ(out, "keep");
  }
  EXPECT_TRUE(
      append_wal_frame(out, 1, {WalSql{1, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "[]"}}).ok());
}

TEST(Wal, FramesCarryLengthCrcAndText) {
  FaultFileEnv env;
  env.put_file("/db/keep", {});
  WalManager wal = open_log(env);
  EXPECT_EQ(wal.path(), kLog);
  ASSERT_TRUE(wal.append({WalCommit{7}}, true).ok());
  Bytes file = *env.contents(kLog);
  // Nothing of this log had been synced when the record was framed.
  std::string text = R"({"lsn":1,"payload":{"Commit":{"txn_id":7}},"synced":0})";
  ASSERT_EQ(file.size(), 8 + text.size());
  EXPECT_EQ(base::get_u32_le(file.data()), text.size());
  EXPECT_EQ(base::get_u32_le(file.data() + 4), base::crc32(base::as_bytes(text)));
  EXPECT_EQ(base::as_chars(base::ByteView(file).subspan(8)), text);
  EXPECT_EQ(wal.size(), file.size());
}

TEST(Wal, SequenceNumbersContinueAcrossTruncateAndReopen) {
  FaultFileEnv env;
  env.put_file("/db/keep", {});
  {
    WalManager wal = open_log(env);
    EXPECT_TRUE(env.exists(kLog));
    EXPECT_EQ(wal.next_lsn(), 1u);
    EXPECT_EQ(wal.size(), 0u);
    EXPECT_TRUE(wal.read_all()->empty());
    EXPECT_EQ(*wal.append({WalBegin{1}}, false), 1u);
    EXPECT_EQ(*wal.append({WalSql{1, "INSERT", "[]"}}, false), 2u);
    EXPECT_EQ(*wal.append({WalCommit{1}}, true), 3u);
    ASSERT_TRUE(wal.truncate().ok());
    EXPECT_EQ(wal.size(), 0u);
    EXPECT_EQ(env.contents(kLog)->size(), 0u);
    EXPECT_EQ(*wal.append({WalCheckpoint{4}}, true), 4u);
    EXPECT_EQ(texts(*wal.read_all()), std::vector<std::string>{json(4, {WalCheckpoint{4}})});
  }
  WalManager again = open_log(env);
  EXPECT_EQ(again.next_lsn(), 5u);
  EXPECT_EQ(again.size(), env.contents(kLog)->size());
}

TEST(Wal, OneWriteAndOneDataSyncPerCommittedTransaction) {
  FaultFileEnv env;
  env.put_file("/db/keep", {});
  WalManager wal = open_log(env);
  uint64_t writes = env.calls(Op::Write), syncs = env.calls(Op::SyncData);
  ASSERT_TRUE(wal.append({WalBegin{1}}, false).ok());
  ASSERT_TRUE(wal.append({WalSql{1, "INSERT INTO t VALUES (1)", "[]"}}, false).ok());
  ASSERT_TRUE(wal.append({WalSql{1, "INSERT INTO t VALUES (2)", "[]"}}, false).ok());
  uint64_t before_commit = wal.size();
  EXPECT_GT(before_commit, 0u);  // size counts records held back
  ASSERT_TRUE(wal.append({WalCommit{1}}, true).ok());
  EXPECT_EQ(env.calls(Op::Write), writes + 1);
  EXPECT_EQ(env.calls(Op::SyncData), syncs + 1);
  EXPECT_EQ(wal.size(), env.contents(kLog)->size());
  // An unsynced commit (as with fsync switched off) still reaches the file.
  ASSERT_TRUE(wal.append({WalBegin{2}}, false).ok());
  ASSERT_TRUE(wal.append({WalCommit{2}}, false).ok());
  EXPECT_EQ(env.calls(Op::SyncData), syncs + 1);
  EXPECT_EQ(wal.size(), env.contents(kLog)->size());
  // Records of an open transaction are written when the log is dropped.
  ASSERT_TRUE(wal.append({WalBegin{3}}, false).ok());
  ASSERT_TRUE(wal.append({WalSql{3, "X", "[]"}}, false).ok());
  uint64_t size = wal.size();
  { WalManager gone = std::move(wal); }
  EXPECT_EQ(env.contents(kLog)->size(), size);
  EXPECT_EQ(open_log(env).read_all()->size(), 8u);
}

// A log of three transactions' records, as bytes.
Bytes three_records(std::vector<size_t>* ends = nullptr) {
  FaultFileEnv env;
  env.put_file("/db/keep", {});
  WalManager wal = open_log(env);
  for (uint64_t t = 1; t <= 3; ++t) {
    EXPECT_TRUE(wal.append({WalCommit{t}}, true).ok());
    if (ends) ends->push_back(env.contents(kLog)->size());
  }
  return *env.contents(kLog);
}

// A damaged last frame is a torn tail: the log ends before it and open cuts
// it off. A damaged frame with intact later records behind it is damage to
// records the log acknowledged: open fails and leaves the file alone.
TEST(Wal, DamagedTailEndsTheLogButEarlierDamageFailsOpen) {
  std::vector<size_t> ends;
  Bytes good = three_records(&ends);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    size_t records;  // records read when the log opens
    uint64_t later;  // > 0: open fails, naming this many intact later records
    size_t at = 0;   // the offset the failure names
  } cases[] = {
      {"intact", [](Bytes&) {}, 3, 0},
      {"last frame cut short", [&](Bytes& b) { b.resize(ends[2] - 1); }, 2, 0},
      {"only part of a header", [&](Bytes& b) { b.resize(ends[1] + 5); }, 2, 0},
      {"garbage after the last frame",
       [&](Bytes& b) {
         b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
       },
       3, 0},
      {"flipped JSON byte in the last record", [&](Bytes& b) { b[ends[1] + 20] ^= 0x01; }, 2, 0},
      {"flipped length of the last record", [&](Bytes& b) { b[ends[1]] ^= 0x10; }, 2, 0},
      {"flipped JSON byte in the second record", [&](Bytes& b) { b[ends[0] + 20] ^= 0x01; }, 0, 1,
       ends[0]},
      {"length of the second beyond the file",
       [&](Bytes& b) { base::put_u32_le(b.data() + ends[0], 0x7fffffff); }, 0, 1, ends[0]},
      {"flipped CRC of the first", [&](Bytes& b) { b[4] ^= 0x80; }, 0, 2, 0},
      {"flipped JSON byte in the first record", [&](Bytes& b) { b[8 + 12] ^= 0x04; }, 0, 2, 0},
      {"flipped length of the first record", [&](Bytes& b) { b[1] ^= 0x01; }, 0, 2, 0},
      // The file's length reached the disk, its data did not.
      {"zeros after the last frame", [](Bytes& b) { b.insert(b.end(), 4096, 0); }, 3, 0},
      {"one zero header after the last frame", [](Bytes& b) { b.insert(b.end(), 8, 0); }, 3, 0},
      // The third record was written after a sync that covered the second.
      {"zeros over the second record",
       [&](Bytes& b) {
         std::fill(b.begin() + ptrdiff_t(ends[0]), b.begin() + ptrdiff_t(ends[1]), 0);
       },
       0, 1, ends[0]},
  };
  for (const auto& c : cases) {
    FaultFileEnv env;
    Bytes damaged = good;
    c.damage(damaged);
    env.put_file(kLog, damaged);
    if (c.later > 0) {
      auto opened = WalManager::open(env, kDb);
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_EQ(opened.error().to_string(), log_damaged(c.at, c.later).to_string()) << c.name;
      EXPECT_EQ(opened.error().to_string().rfind(
                    "Storage corruption: Log is damaged at offset " + std::to_string(c.at) + ": " +
                        std::to_string(c.later) +
                        (c.later == 1 ? " later record is intact" : " later records are intact"),
                    0),
                0u)
          << c.name;
      EXPECT_EQ(*env.durable_contents(kLog), damaged) << c.name;
      EXPECT_EQ(*env.contents(kLog), damaged) << c.name;
      continue;
    }
    {
      WalManager wal = open_log(env);
      auto recs = wal.read_all();
      ASSERT_TRUE(recs.ok()) << c.name;
      ASSERT_EQ(recs->size(), c.records) << c.name;
      EXPECT_EQ(wal.next_lsn(), c.records + 1) << c.name;
      // The bad bytes are gone: the file ends at the last good frame.
      size_t good_end = c.records == 0 ? 0 : ends[c.records - 1];
      EXPECT_EQ(env.durable_contents(kLog)->size(), good_end) << c.name;
      EXPECT_EQ(*wal.append({WalCommit{99}}, true), c.records + 1) << c.name;
    }
    // What was appended after the damage is found by the next open.
    auto recs = open_log(env).read_all();
    ASSERT_TRUE(recs.ok());
    ASSERT_EQ(recs->size(), c.records + 1) << c.name;
    EXPECT_EQ(json(recs->back()), json(c.records + 1, {WalCommit{99}})) << c.name;
  }
}

// Which intact records behind an unreadable frame make it damage: a record
// whose "synced" offset lies beyond the frame (it was on the disk before
// the record was written), and, in a log written before records carried
// that offset, any record. A record whose offset does not reach the frame,
// or a Sql record beside records that carry one, leaves it a tail.
TEST(WalScan, OnlyRecordsWrittenAfterASyncThatCoveredTheFrameVouchForIt) {
  struct Rec {
    WalPayload payload;
    // "synced": the end of this many records before it (-1: none, as
    // before records carried it).
    int synced_after;
  };
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    uint64_t later;  // what the scan counts behind the damaged second record
  } cases[] = {
      {"old log: a later Commit",
       {{{WalCommit{1}}, -1}, {{WalCommit{2}}, -1}, {{WalCommit{3}}, -1}},
       1},
      {"old log: only a later Sql",
       {{{WalCommit{1}}, -1}, {{WalBegin{2}}, -1}, {{WalSql{2, "DELETE FROM t", "[]"}}, -1}},
       1},
      {"the later record was written after the damaged one was synced",
       {{{WalCommit{1}}, 0}, {{WalCommit{2}}, 1}, {{WalCommit{3}}, 2}},
       1},
      {"the later record was written before any sync covered the damaged one",
       {{{WalCommit{1}}, 0}, {{WalCommit{2}}, 1}, {{WalCommit{3}}, 1}},
       0},
      {"a later Sql in a log whose records carry the offset",
       {{{WalCommit{1}}, 0}, {{WalBegin{2}}, 1}, {{WalSql{2, "DELETE FROM t", "[]"}}, -1}},
       0},
  };
  for (const Case& c : cases) {
    std::string text;
    std::vector<uint64_t> ends;
    for (size_t i = 0; i < c.recs.size(); ++i) {
      WalFrameMeta meta;
      if (c.recs[i].synced_after >= 0)
        meta.synced = c.recs[i].synced_after == 0 ? 0 : ends[size_t(c.recs[i].synced_after) - 1];
      ASSERT_TRUE(append_wal_frame(text, i + 1, c.recs[i].payload, meta).ok());
      ends.push_back(text.size());
    }
    Bytes bytes(text.begin(), text.end());
    bytes[ends[0] + 4] ^= 0x40;  // the second record's CRC
    WalScan scan = scan_wal(bytes);
    EXPECT_EQ(scan.stop, WalStop::CrcMismatch) << c.name;
    EXPECT_EQ(scan.good_end, ends[0]) << c.name;
    EXPECT_EQ(scan.later_intact, c.later) << c.name;
  }
}

// Records appended since the last sync may reach the disk in any order: a
// later page kept and an earlier one lost is a tail, and open keeps what
// precedes it. The same loss in pages that a sync had covered, with a record
// written after that sync behind it, is damage.
TEST(Wal, PagesLostOutOfOrderAfterTheLastSyncAreATail) {
  uint64_t first_end = 0;
  auto write = [&](FaultFileEnv& env, bool sync_group) {
    EXPECT_TRUE(env.create_dirs("/db").ok());
    WalManager wal = open_log(env);
    EXPECT_TRUE(wal.append({WalCommit{1}}, true).ok());  // acknowledged
    first_end = env.contents(kLog)->size();
    // Three transactions of two pages or so each, written but not synced.
    for (uint64_t t = 2; t <= 4; ++t) {
      EXPECT_TRUE(wal.append({WalBegin{t}}, false).ok());
      EXPECT_TRUE(wal.append({WalSql{t, std::string(6000, char('a' + t)), "[]"}}, false).ok());
      EXPECT_TRUE(wal.append({WalCommit{t}}, false).ok());
    }
    if (sync_group) {
      EXPECT_TRUE(wal.sync().ok());
      EXPECT_TRUE(wal.append({WalCommit{5}}, true).ok());
    }
  };
  const std::string first = json(1, {WalCommit{1}});
  {
    FaultFileEnv env;
    write(env, false);
    const auto pages = env.unsynced_pages();
    ASSERT_GE(pages.size(), 4u);
    for (const auto& lost : pages) {
      for (bool grow : {true, false}) {
        SCOPED_TRACE("page " + std::to_string(lost.page) + " lost, grow " + std::to_string(grow));
        auto state = env.copy();
        state->crash_keeping([&](const std::string&, uint64_t p) { return p != lost.page; }, grow);
        auto opened = WalManager::open(*state, kDb);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        auto recs = opened->read_all();
        ASSERT_TRUE(recs.ok());
        ASSERT_GE(recs->size(), 1u);
        EXPECT_EQ(json(recs->front()), first);
        // Whole transactions or parts of them, in order, ending before the
        // lost page: the file was cut there.
        EXPECT_LE(state->contents(kLog)->size(), std::max<uint64_t>(lost.page * 4096, first_end));
      }
    }
  }
  {
    FaultFileEnv env;
    write(env, true);
    Bytes log = *env.contents(kLog);
    std::fill(log.begin() + 4096, log.begin() + 8192, 0);  // a page of the synced group
    env.put_file(kLog, log);
    auto opened = WalManager::open(env, kDb);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string().rfind("Storage corruption: Log is damaged at offset ", 0),
              0u)
        << opened.error().to_string();
    EXPECT_EQ(*env.contents(kLog), log);
  }
}

// After a restart in place whose first frame was torn, the frames behind it
// are older ones: with the floor the page file gives (the Checkpoint
// record's lsn), they end the log instead of failing open.
TEST(Wal, TornRestartLeavesOlderFramesThatEndTheLog) {
  std::vector<size_t> ends;
  Bytes old = three_records(&ends);  // lsns 1..3
  Bytes torn = frame_of_text("{\"lsn\":4,\"payload\":{\"Checkpoint\":{\"lsn\":4}}}");
  torn.resize(10);  // header and two bytes of the new first frame, then the old bytes
  Bytes file = old;
  std::copy(torn.begin(), torn.end(), file.begin());
  FaultFileEnv env;
  env.put_file(kLog, file);
  auto refused = WalManager::open(env, kDb);
  ASSERT_FALSE(refused.ok());  // with no floor, the later frames count as records
  auto opened = WalManager::open(env, kDb, 4);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_TRUE(opened->read_all()->empty());
  EXPECT_TRUE(env.durable_contents(kLog)->empty());
}

// restart() writes its record over the old frames: the file keeps its
// length and none of the old frames is read again, also when a crash loses
// the end mark and an intact old frame lies right behind the new record.
TEST(Wal, RestartOverwritesTheOldFramesAndNeverReadsThemAgain) {
  FaultFileEnv env;
  env.put_file("/db/keep", {});
  WalManager wal = open_log(env);
  // As after a checkpoint: a Checkpoint record, then transactions.
  ASSERT_TRUE(wal.append({WalCheckpoint{1}}, true).ok());
  for (uint64_t t = 2; t <= 6; ++t) ASSERT_TRUE(wal.append({WalCommit{t}}, true).ok());
  const Bytes old_log = *env.contents(kLog);
  const uint64_t truncations = env.calls(Op::Truncate), full_syncs = env.calls(Op::SyncAll);

  ASSERT_EQ(*wal.restart({WalCheckpoint{7}}), 7u);
  EXPECT_EQ(env.calls(Op::Truncate), truncations);
  EXPECT_EQ(env.calls(Op::SyncAll), full_syncs);
  EXPECT_EQ(env.contents(kLog)->size(), old_log.size());
  EXPECT_EQ(texts(*wal.read_all()), std::vector<std::string>{json(7, {WalCheckpoint{7}})});
  EXPECT_EQ(*env.durable_contents(kLog), *env.contents(kLog));  // the restart was synced
  ASSERT_TRUE(wal.append({WalCommit{8}}, true).ok());
  const std::vector<std::string> want = {json(7, {WalCheckpoint{7}}), json(8, {WalCommit{8}})};
  EXPECT_EQ(texts(*wal.read_all()), want);
  // The new frames have the lengths of the old first two (lsn 1 and 2), so
  // the end mark sits where the old frame of lsn 3 begins; size() counts the
  // new frames only.
  const size_t first = 8 + base::get_u32_le(old_log.data());
  const size_t end = first + 8 + base::get_u32_le(old_log.data() + first);
  EXPECT_EQ(wal.size(), end);
  // Lose the end mark: the old frame of lsn 3 is intact again.
  Bytes lost = *env.contents(kLog);
  std::copy(old_log.begin() + end, old_log.begin() + end + 8, lost.begin() + end);
  FaultFileEnv env2;
  env2.put_file(kLog, lost);
  {
    WalManager reopened = open_log(env2);
    EXPECT_EQ(texts(*reopened.read_all()), want);
    EXPECT_EQ(reopened.next_lsn(), 9u);
    EXPECT_EQ(env2.durable_contents(kLog)->size(), end);  // cut after the last good frame
    ASSERT_TRUE(reopened.append({WalCommit{9}}, true).ok());
  }
  EXPECT_EQ(open_log(env2).read_all()->size(), 3u);
}

// A log longer than the reuse limit is emptied, so that it gives its space
// back; one within it keeps its blocks; a limit of 0 always cuts.
TEST(Wal, RestartCutsALogPastItsReuseLimit) {
  const uint64_t long_log = WalManager::kRecycleLimit + 100;
  struct Case {
    const char* why;
    uint64_t text_bytes;
    uint64_t limit;
    bool kept;
  } cases[] = {
      {"past the default limit", WalManager::kRecycleLimit, WalManager::kRecycleLimit, false},
      {"within a raised limit", WalManager::kRecycleLimit, 2 * long_log, true},
      {"a short log, limit 0", 100, 0, false},
      {"a short log, default limit", 100, WalManager::kRecycleLimit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FaultFileEnv env;
    env.put_file("/db/keep", {});
    WalManager wal = open_log(env);
    ASSERT_TRUE(wal.append({WalSql{1, std::string(c.text_bytes, 'x'), "[]"}}, false).ok());
    ASSERT_TRUE(wal.append({WalCommit{1}}, true).ok());
    const uint64_t old_len = env.contents(kLog)->size();
    const uint64_t truncations = env.calls(Op::Truncate);
    ASSERT_TRUE(wal.restart({WalCheckpoint{3}}, c.limit).ok());
    EXPECT_EQ(env.durable_contents(kLog)->size(), c.kept ? old_len : wal.size());
    EXPECT_EQ(env.calls(Op::Truncate), truncations + (c.kept ? 0 : 1));
    EXPECT_EQ(texts(*wal.read_all()), std::vector<std::string>{json(3, {WalCheckpoint{3}})});
  }
}

// Every write of the log ends on a 4096-byte boundary of the file or at the
// end of what it writes, whatever the offset it starts at.
TEST(Wal, WritesEndOnPageBoundaries) {
  FaultFileEnv env;
  env.put_file("/db/keep", {});
  WalManager wal = open_log(env);
  uint64_t end = 0;
  for (size_t text : {10000u, 5000u, 10u, 4096u * 3}) {
    const uint64_t writes = env.calls(Op::Write);
    ASSERT_TRUE(wal.append({WalSql{1, std::string(text, 'x'), "[]"}}, true).ok());
    const uint64_t new_end = env.contents(kLog)->size();
    ASSERT_GT(new_end, end);
    // One piece per 4096-byte page the bytes touch.
    const uint64_t pages = (new_end - 1) / 4096 - end / 4096 + 1;
    EXPECT_EQ(env.calls(Op::Write) - writes, pages) << text;
    end = new_end;
  }
  EXPECT_EQ(wal.read_all()->size(), 4u);
}

TEST(Wal, AFrameWithAMatchingCrcThatDoesNotParseFailsOpen) {
  Bytes good = three_records();
  for (Bytes bad : {frame_of_text("{\"lsn\":1}"), frame_of_text("not json")}) {
    FaultFileEnv env;
    Bytes file = good;
    base::append(file, bad);
    env.put_file(kLog, file);
    auto wal = WalManager::open(env, kDb);
    ASSERT_FALSE(wal.ok());
    EXPECT_EQ(wal.error().to_string().rfind("Storage corruption: Corrupt WAL record: ", 0), 0u)
        << wal.error().to_string();
    EXPECT_EQ(*env.contents(kLog), file);  // nothing was cut
  }
}

TEST(Wal, FailedWritesAreCutBackAndLaterRecordsStayReadable) {
  FaultFileEnv env;
  env.put_file("/db/keep", {});
  WalManager wal = open_log(env);
  ASSERT_TRUE(wal.append({WalCommit{1}}, true).ok());
  env.fail(Op::Write, 1, ENOSPC);
  ASSERT_TRUE(wal.append({WalBegin{2}}, false).ok());  // held back
  auto failed = wal.append({WalCommit{2}}, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "I/O error: No space left on device");
  EXPECT_EQ(*wal.append({WalCommit{3}}, true), 4u);  // the lsn of a failed append is used up
  EXPECT_EQ(texts(*open_log(env).read_all()),
            (std::vector<std::string>{json(1, {WalCommit{1}}), json(4, {WalCommit{3}})}));

  env.fail(Op::SyncData, 1, EIO);
  EXPECT_EQ(wal.append({WalCommit{4}}, true).error().to_string(), "I/O error: Input/output error");
  env.fail(Op::Truncate, 1, EIO);
  EXPECT_EQ(wal.truncate().error().kind(), DbError::Kind::Io);
  env.fail(Op::Open, 1, EACCES);
  EXPECT_EQ(WalManager::open(env, kDb).error().to_string(), "I/O error: Permission denied");
}

// --- crash sweep ---------------------------------------------------------

// One run of the workload: what was attempted, in order, and how many of the
// leading records were acknowledged as durable.
struct Epoch {
  std::vector<std::string> attempted;
  size_t durable = 0;
};

struct Outcome {
  std::vector<Epoch> epochs{1};
  bool crashed_in_truncate = false;
  bool crashed_in_restart = false;
  // The lsn of the Checkpoint record of the last restart begun (what a page
  // file's staged trailer would hold).
  uint64_t restart_lsn = 0;
};

// Appends transactions with synced and unsynced commits, truncates the log
// like a checkpoint, and appends more; stops at the first failure.
Outcome run_workload(FaultFileEnv& env) {
  Outcome out;
  auto opened = WalManager::open(env, kDb);
  if (!opened.ok()) return out;
  WalManager wal = std::move(opened).value();
  auto add = [&](const WalPayload& p, bool sync) {
    Epoch& e = out.epochs.back();
    e.attempted.push_back(json(wal.next_lsn(), p));
    if (!wal.append(p, sync).ok()) return false;
    if (sync) e.durable = e.attempted.size();
    return true;
  };
  auto txn = [&](uint64_t t) {
    bool explicit_txn = t % 2 == 0;
    return add({WalBegin{t}}, explicit_txn) &&
           add({WalSql{t, "INSERT INTO t VALUES ($1, 'row " + std::to_string(t) + "')",
                       "[{\"Integer\":1}]"}},
               false) &&
           add({WalSql{t, "UPDATE t SET v = v + 1", "[]"}}, false) &&
           add({WalCommit{t}}, t % 3 != 0);
  };
  for (uint64_t t = 1; t <= 4; ++t)
    if (!txn(t)) return out;
  if (!add({WalRollback{5}}, true)) return out;
  out.crashed_in_truncate = true;
  if (!wal.truncate().ok()) return out;
  out.crashed_in_truncate = false;
  out.epochs.emplace_back();
  if (!add({WalCheckpoint{wal.next_lsn()}}, true)) return out;
  for (uint64_t t = 6; t <= 7; ++t)
    if (!txn(t)) return out;
  // A restart in place, then transactions whose frames overwrite the old ones.
  out.epochs.emplace_back();
  out.epochs.back().attempted.push_back(json(wal.next_lsn(), {WalCheckpoint{wal.next_lsn()}}));
  out.crashed_in_restart = true;
  out.restart_lsn = wal.next_lsn();
  if (!wal.restart({WalCheckpoint{wal.next_lsn()}}).ok()) return out;
  out.crashed_in_restart = false;
  out.epochs.back().durable = 1;
  for (uint64_t t = 8; t <= 10; ++t)
    if (!txn(t)) return out;
  return out;
}

bool is_prefix(const std::vector<std::string>& got, const std::vector<std::string>& of) {
  return got.size() <= of.size() && std::equal(got.begin(), got.end(), of.begin());
}

TEST(WalCrash, EveryAcknowledgedRecordSurvivesACrashAtAnyWriteOrSync) {
  struct Mode {
    Unsynced mode;
    size_t torn;
  } modes[] = {{Unsynced::Drop, 0},       {Unsynced::Keep, 0},     {Unsynced::TearLast, 0},
               {Unsynced::TearLast, 3},   {Unsynced::TearLast, 8}, {Unsynced::TearLast, 30},
               {Unsynced::TearLast, 1000}};
  for (const Mode& m : modes) {
    for (uint64_t n = 0;; ++n) {
      FaultFileEnv env;
      ASSERT_TRUE(env.create_dirs("/db").ok());
      env.crash_after(n);
      Outcome out = run_workload(env);
      bool completed = !env.halted();
      env.crash(m.mode, m.torn);
      SCOPED_TRACE("mode " + std::to_string(int(m.mode)) + " torn " + std::to_string(m.torn) +
                   " crash after " + std::to_string(n));

      auto reopened = WalManager::open(env, kDb, out.restart_lsn);
      ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
      auto recs = reopened->read_all();
      ASSERT_TRUE(recs.ok());
      std::vector<std::string> got = texts(*recs);
      const Epoch& last = out.epochs.back();
      // No partial or foreign record: what is read is a prefix of what was
      // appended since the last completed truncate. While a truncate was
      // under way any prefix of the old log may remain; otherwise every
      // record up to the last synced one is there.
      // A crash in a restart leaves the old log or a prefix of the new one.
      if (out.crashed_in_restart) {
        const Epoch& before = out.epochs[out.epochs.size() - 2];
        EXPECT_TRUE((is_prefix(got, before.attempted) && got.size() >= before.durable) ||
                    is_prefix(got, last.attempted));
      } else {
        EXPECT_TRUE(is_prefix(got, last.attempted));
      }
      if (!out.crashed_in_truncate && !out.crashed_in_restart) {
        EXPECT_GE(got.size(), last.durable);
      }
      // Appends after the reopen are found by a further reopen, after the
      // records that survived.
      uint64_t lsn = reopened->next_lsn();
      ASSERT_TRUE(reopened->append({WalBegin{100}}, false).ok());
      ASSERT_TRUE(reopened->append({WalCommit{100}}, true).ok());
      { WalManager closing = std::move(reopened).value(); }
      env.crash(Unsynced::Drop);
      auto again = WalManager::open(env, kDb);
      ASSERT_TRUE(again.ok());
      std::vector<std::string> want = got;
      want.push_back(json(lsn, {WalBegin{100}}));
      want.push_back(json(lsn + 1, {WalCommit{100}}));
      EXPECT_EQ(texts(*again->read_all()), want);
      if (completed) {
        EXPECT_GT(n, 20u);  // the sweep did reach into the workload
        break;
      }
    }
  }
}

}  // namespace
}  // namespace db_engine
