// The inspector's commands over stores built by the engine in an in-memory
// file environment, sound and damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "db/engine/velto_db.h"
#include "db/storage/encryption.h"
#include "db/storage/fault_file_env.h"
#include "db/storage/page.h"
#include "db/storage/wal_record.h"
#include "velto/cli.h"
#include "velto/commands.h"
#include "velto/page_file_view.h"
#include "velto/result_printer.h"

namespace velto {
namespace {

using db_engine::FaultFileEnv;
using db_engine::Value;
using db_engine::VeltoDB;
using db_engine::VeltoDBOptions;

// The tests use these paths only inside a FaultFileEnv. kLog has to be the path the engine itself
// gives the log of kDb, because files_of looks the log up by it.
constexpr const char* kDb = "/s/store.db";
constexpr const char* kLog = "/s/store.db.wal";
// Page id starts at byte id * kPs. The tests rely on this layout of a page after the header page:
// checksum at +8, snapshot length (page 1) at +12, payload from +16, which leaves 4080 payload
// bytes a page.
constexpr size_t kPs = 4096;

class FixedKey final : public db_engine::KeyProvider {
 public:
  db_engine::DbResult<db_engine::EncryptionKey> get_key() override {
    db_engine::EncryptionKey k;
    // The same key on every call keeps the sealed store repeatable; the commands under test are
    // never given it.
    k.bytes().fill(7);
    return k;
  }
};

// Opens kDb inside env, which the caller keeps a share of so that the files can still be read once
// the database is gone. A failed open is recorded as a test failure and gives nullptr; ASSERT
// cannot be used here because it needs a void function.
std::unique_ptr<VeltoDB> open_db(std::shared_ptr<FaultFileEnv> env, bool sealed = false) {
  VeltoDBOptions o;
  o.path = kDb;
  o.file_env = std::move(env);
  if (sealed) o.key_provider = std::make_shared<FixedKey>();
  auto r = VeltoDB::open(std::move(o));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? std::move(r).value() : nullptr;
}

// Runs one statement that has to succeed. ASSERT_TRUE leaves only this helper, so after a failure
// the calling test still goes on to its next statement.
void run(VeltoDB& db, const std::string& sql, const std::vector<Value>& params = {}) {
  auto r = db.execute_params(sql, params);
  ASSERT_TRUE(r.ok()) << sql << " -> " << r.error().to_string();
}

// Copies the files out of env in the form read_store_files would give them. The page file must
// exist, since its contents are dereferenced; the log stays optional.
StoreFiles files_of(const FaultFileEnv& env) {
  StoreFiles f;
  f.db_path = kDb;
  f.log_path = kLog;
  f.db = *env.contents(kDb);
  f.log = env.contents(kLog);
  return f;
}

// The offset of the end mark in a log, or its size when it has none.
size_t end_mark_at(const base::Bytes& log) {
  // Each frame is an 8-byte header, whose first four bytes are the payload length, and then the
  // payload: a length of 20 at offset 0 puts the next frame at 28. The final min holds back a
  // length that points past the end.
  size_t off = 0;
  while (off + 8 <= log.size() && !db_engine::is_wal_end_mark(log.data() + off))
    off += 8 + base::get_u32_le(log.data() + off);
  return std::min(off, log.size());
}

// A store with a two-page snapshot (a table, a unique index, three rows one
// of which is then deleted) and a log tail after it: one committed insert
// and one rolled-back transaction.
StoreFiles sample_store(bool sealed = false) {
  // The inner block destroys the database before the files are copied, so the result is a closed
  // store. The log then holds six frames, numbered from 0: Checkpoint, Begin, Sql, Commit, Begin,
  // Rollback. Many expected texts below depend on exactly this sequence, so a statement added here
  // changes them.
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = open_db(env, sealed);
    run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT, data BLOB)");
    run(*db, "CREATE UNIQUE INDEX t_body ON t (body)");
    // The bodies are 2000 times 'b', 'c' and 'd'. After the delete two of them remain, 4000
    // characters, which together with the rest of the catalog no longer fit the 4080 payload bytes
    // of one page.
    for (int i = 1; i <= 3; ++i)
      run(*db, "INSERT INTO t VALUES ($1, $2, $3)",
          {Value::Integer(i), Value::Text(std::string(2000, char('a' + i))),
           Value::Blob({uint8_t(i), 0xff})});
    run(*db, "DELETE FROM t WHERE id = 2");
    EXPECT_TRUE(db->checkpoint().ok());
    // From here on the changes exist only in the log, so row 4 is seen only by a command that
    // replays it.
    run(*db, "INSERT INTO t VALUES (4, 'four', NULL)");
    run(*db, "BEGIN");
    run(*db, "INSERT INTO t VALUES (5, 'five', NULL)");
    run(*db, "ROLLBACK");
  }
  return files_of(*env);
}

struct Frame {
  size_t offset;
  size_t length;
};
// The frames of a log, read from their length fields.
std::vector<Frame> frames_of(const base::Bytes& log) {
  // Lengths are taken on trust and an end mark is not recognised, so the log must be sound and cut
  // off before any mark. Each step advances by at least the 8 header bytes, so the loop ends even
  // on zero lengths.
  std::vector<Frame> out;
  for (size_t off = 0; off + 8 <= log.size();) {
    size_t len = base::get_u32_le(log.data() + off);
    out.push_back({off, len});
    off += 8 + len;
  }
  return out;
}

std::string hex(uint32_t v) {
  char buf[16];
  // Unpadded lower-case digits, the form in which the fault texts print checksums; "0x", eight
  // digits and the terminator take 11 of the 16 bytes.
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Re-stamps page `id` after its payload was edited, so that only the
// snapshot's content is wrong.
void restamp(base::Bytes& db, uint64_t id) {
  // For page 1 the checksum lies at 4096 + 8 = 4104. It must be computed after the edit, and
  // without it check would stop at the checksum and never reach the content.
  base::put_u32_le(db.data() + id * kPs + 8,
                   db_engine::page_payload_crc(base::ByteView(db).subspan(id * kPs, kPs)));
}

// Adds a frame with a correct length and checksum, so that check gets past the framing and has to
// judge the record inside.
void append_frame(base::Bytes& log, std::string_view text) {
  uint8_t head[8];
  base::put_u32_le(head, uint32_t(text.size()));
  base::put_u32_le(head + 4, base::crc32(base::as_bytes(text)));
  log.insert(log.end(), head, head + 8);
  log.insert(log.end(), text.begin(), text.end());
}

TEST(VeltoCheck, SoundStorePasses) {
  StoreFiles f = sample_store();
  Output o;
  EXPECT_EQ(run_check(f, o), kExitOk) << o.out;
  // The header page is counted apart from the 2 snapshot pages. The 2 indexes are t_body and the
  // one the engine makes for the primary key, __pk_t.
  EXPECT_NE(o.out.find("header and 2 pages of 4096 bytes verified"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("a catalog of 1 tables and 2 indexes"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("log: 6 frames"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("store is sound"), std::string::npos);
}

// The automatic checkpoint leaves the records from before it behind an end
// mark; they are reported, and neither a fault nor listed.
TEST(VeltoCheck, EarlierRecordsAfterTheEndMarkAreNotAFault) {
  auto env = std::make_shared<FaultFileEnv>();
  {
    auto db = open_db(env);
    run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
    // Enough log for the automatic checkpoint, then one more insert.
    for (int i = 1; i <= 140; ++i)
      run(*db, "INSERT INTO t VALUES ($1, $2)",
          {Value::Integer(i), Value::Text(std::string(2000, 'x'))});
    run(*db, "INSERT INTO t VALUES (1000, 'after')");
  }
  StoreFiles f = files_of(*env);
  const size_t at = end_mark_at(*f.log);
  // Guards the test's own premise: if no automatic checkpoint had happened, there would be no mark
  // with older bytes after it, and the expectations below would prove nothing.
  ASSERT_LT(at + 8, f.log->size());
  // The mark itself takes 8 bytes and belongs to neither the live records nor the earlier ones.
  const std::string old_bytes = std::to_string(f.log->size() - at - 8);
  // frames_of would take the mark for a frame, so it is given only the bytes in front of it.
  const base::Bytes live(f.log->begin(), f.log->begin() + at);
  const std::string frames = std::to_string(frames_of(live).size());
  Output check, wal, info;
  EXPECT_EQ(run_check(f, check), kExitOk) << check.out;
  EXPECT_NE(check.out.find("log: " + frames + " frames in " + std::to_string(at) +
                           " bytes verified (lengths, checksums, records), then an end mark and " +
                           old_bytes + " bytes of earlier records"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(run_wal(f, wal), kExitOk) << wal.err;
  EXPECT_NE(
      wal.out.find("(" + frames + " records, " + std::to_string(at) + " bytes, then an end mark"),
      std::string::npos)
      << wal.out.substr(wal.out.size() - 300);
  EXPECT_EQ(run_info(f, info), kExitOk) << info.err;
  EXPECT_NE(info.out.find("at byte " + std::to_string(at) + "; " + old_bytes +
                          " bytes of earlier records follow"),
            std::string::npos)
      << info.out;
}

// Each damage is named with its place; the expected texts are built from the
// damaged bytes themselves.
TEST(VeltoCheck, NamesTheFirstFault) {
  const StoreFiles sound = sample_store();
  const std::vector<Frame> frames = frames_of(*sound.log);
  ASSERT_EQ(frames.size(), 6u);
  const Frame last = frames.back();

  // One kind of damage. The function edits its copy of the store and then builds the expected
  // text, because offsets and checksums in the text depend on the edited bytes.
  struct Case {
    const char* name;
    std::function<std::string(StoreFiles&)> damage;  // returns the expected fault text
  };
  const std::vector<Case> cases = {
      {"payload byte of page 1",
       [](StoreFiles& f) {
         // Only the payload changes, so the stored checksum is still the old one while the
         // recomputed one differs.
         f.db[kPs + 100] ^= 0x01;
         uint32_t stored = base::get_u32_le(f.db.data() + kPs + 8);
         uint32_t actual = db_engine::page_payload_crc(base::ByteView(f.db).subspan(kPs, kPs));
         return "page 1 at byte offset 4096: Page 1 checksum mismatch (stored=" + hex(stored) +
                ", actual=" + hex(actual) + ")";
       }},
      {"page 2 copied over page 1",
       [](StoreFiles& f) {
         // The copy brings its own matching checksum along, so only the page number inside it
         // shows that it lies in the wrong place.
         std::copy(f.db.begin() + 2 * kPs, f.db.begin() + 3 * kPs, f.db.begin() + kPs);
         return std::string("page 1 at byte offset 4096: Page ID mismatch: expected 1, got 2");
       }},
      {"magic",
       [](StoreFiles& f) {
         // The text shows the eight bytes in hex: 58 is the new 'X', and the rest still spells
         // ELTODB1.
         f.db[0] = 'X';
         return std::string("bad magic: expected \"VELTODB1\", found bytes 58454c544f444231");
       }},
      {"file too short for the header",
       [](StoreFiles& f) {
         f.db.resize(10);
         return std::string("the file is 10 bytes long, too short");
       }},
      {"partial page at the end",
       [](StoreFiles& f) {
         // The sound file has three pages, 3 * 4096 = 12288 bytes, so the extra 100 bytes begin at
         // page 3.
         f.db.resize(f.db.size() + 100, 0);
         return std::string(
             "page 3 at byte offset 12288: a partial page of 100 bytes ends the file");
       }},
      {"snapshot length beyond the file",
       [](StoreFiles& f) {
         // 12240 bytes need three payloads of 4080, but the file holds only two, 8160 bytes. No
         // restamp is needed because this field is outside the checksum.
         base::put_u32_le(f.db.data() + kPs + 12, 3 * 4080);  // bytes 12..16 are not under the CRC
         return std::string(
             "snapshot: page 1 gives a length of 12240 bytes (3 pages), but the page file ends "
             "after 8160 bytes of it, at page 2");
       }},
      {"catalog JSON broken under valid checksums",
       [](StoreFiles& f) {
         f.db[kPs + 16 + 1] = 'x';  // {"tables":... becomes {xtables":...
         restamp(f.db, 1);
         return std::string("snapshot: the catalog does not parse: ");
       }},
      {"log cut in the middle of its last frame",
       [&](StoreFiles& f) {
         // Keeps the whole header and half the payload, so the length can be read but asks for
         // more bytes than follow.
         f.log->resize(last.offset + 8 + last.length / 2);
         return "log frame 5 at byte offset " + std::to_string(last.offset) + ": record length " +
                std::to_string(last.length) + " runs past the end of the log (" +
                std::to_string(last.length / 2) + " bytes follow the header";
       }},
      {"log byte flipped",
       [&](StoreFiles& f) {
         // The flip hits payload byte 5 of the Commit frame and leaves the length alone, so the
         // frame's bounds are still found and only its checksum disagrees.
         const Frame fr = frames[3];
         (*f.log)[fr.offset + 8 + 5] ^= 0x20;
         uint32_t stored = base::get_u32_le(f.log->data() + fr.offset + 4);
         uint32_t actual = base::crc32(base::ByteView(*f.log).subspan(fr.offset + 8, fr.length));
         return "log frame 3 at byte offset " + std::to_string(fr.offset) +
                ": CRC mismatch (stored=" + hex(stored) + ", actual=" + hex(actual);
       }},
      {"log ends in a partial header",
       [&](StoreFiles& f) {
         // Five bytes cannot hold an 8-byte header. They follow frames 0 to 5, so the fault is at
         // frame 6, which starts 5 bytes before the new end.
         f.log->insert(f.log->end(), {1, 2, 3, 4, 5});
         return "log frame 6 at byte offset " + std::to_string(f.log->size() - 5) +
                ": incomplete frame header (5 of 8 bytes";
       }},
      {"zero frame (length and CRC 0)",
       [&](StoreFiles& f) {
         const size_t at = f.log->size();
         // The CRC-32 of no bytes is 0, so this empty frame would pass a plain checksum
         // comparison; it has to be refused by a rule of its own.
         f.log->insert(f.log->end(), 8, 0);
         return "log frame 6 at byte offset " + std::to_string(at) +
                ": zero bytes where a frame header should be";
       }},
      {"parameters that are not values",
       [&](StoreFiles& f) {
         const size_t at = f.log->size();
         // The frame is well formed and lsn 100 is beyond those already in the log, so the
         // unclosed array "[1" is the only thing left to object to.
         append_frame(
             *f.log,
             R"({"lsn":100,"payload":{"Sql":{"txn_id":9,"sql":"DELETE FROM t","params_json":"[1"}}})");
         return "log frame 6 at byte offset " + std::to_string(at) +
                ": params_json of lsn 100 is not a JSON array";
       }},
      {"sequence number going back",
       [&](StoreFiles& f) {
         const size_t at = f.log->size();
         // The sample log has already gone past lsn 3, so this correctly framed record breaks the
         // rising order.
         append_frame(*f.log, R"({"lsn":3,"payload":{"Commit":{"txn_id":9}}})");
         return "log frame 6 at byte offset " + std::to_string(at) + ": lsn 3 does not follow lsn ";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one damage from hiding the next; damage must run before
    // run_check.
    StoreFiles f = sound;
    const std::string expected = c.damage(f);
    Output o;
    EXPECT_EQ(run_check(f, o), kExitFault);
    EXPECT_NE(o.out.find("FAULT: "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(expected), std::string::npos)
        << "expected: " << expected << "\ngot: " << o.out;
    EXPECT_EQ(o.out.find("store is sound"), std::string::npos);
  }
}

// Every single-byte change that the engine would notice makes check fail,
// and no damage makes info or wal misbehave. Not covered by any check, and
// so skipped: the header past the page size (never read) and bytes 12..16
// of pages after page 1 (not interpreted).
TEST(VeltoCheck, EveryByteFlipIsCaught) {
  const StoreFiles sound = sample_store();
  for (size_t i = 0; i < sound.db.size(); ++i) {
    const size_t in_page = i % kPs;
    // In the header page only bytes 0 to 11 are flipped, the magic and the page size. Bytes 12 to
    // 15 are still flipped in page 1, where they hold the snapshot length (byte 4108, for
    // example), but skipped from page 2 on (byte 8204).
    if (i < kPs ? i >= 12 : (i >= 2 * kPs && in_page >= 12 && in_page < 16)) continue;
    StoreFiles f = sound;
    f.db[i] ^= 0x10;
    Output o;
    // ASSERT stops at the first byte that gets through, instead of reporting thousands. The other
    // commands run on the same damage with their status ignored, since they only have to return.
    ASSERT_EQ(run_check(f, o), kExitFault) << "page file byte " << i << "\n" << o.out;
    (void)run_info(f, o);
  }
  // No byte of the log is exempt: length, checksum and payload are all covered.
  for (size_t i = 0; i < sound.log->size(); ++i) {
    StoreFiles f = sound;
    (*f.log)[i] ^= 0x10;
    Output o;
    ASSERT_EQ(run_check(f, o), kExitFault) << "log byte " << i << "\n" << o.out;
    (void)run_info(f, o);
    (void)run_wal(f, o);
  }
}

// Cutting the log anywhere but at a frame boundary, or the page file
// anywhere but after its header, is a fault.
TEST(VeltoCheck, EveryTruncationIsCaught) {
  const StoreFiles sound = sample_store();
  // Offset 0 counts as a boundary, because an empty log is sound. A cut at a frame's end only
  // drops whole records, which check cannot tell from a log that was never longer.
  std::vector<size_t> boundaries{0};
  for (const Frame& fr : frames_of(*sound.log)) boundaries.push_back(fr.offset + 8 + fr.length);
  for (size_t len = 0; len < sound.log->size(); ++len) {
    StoreFiles f = sound;
    f.log->resize(len);
    Output o;
    const bool boundary = std::find(boundaries.begin(), boundaries.end(), len) != boundaries.end();
    ASSERT_EQ(run_check(f, o), boundary ? kExitOk : kExitFault) << "log cut to " << len << "\n"
                                                                << o.out;
    (void)run_wal(f, o);
  }
  for (size_t len = 0; len < sound.db.size(); ++len) {
    StoreFiles f = sound;
    f.db.resize(len);
    Output o;
    // A file of just the header page passes as a store without a snapshot. A cut at 8192 is a page
    // boundary too, yet a fault, because page 1 gives a length that needs page 2.
    ASSERT_EQ(run_check(f, o), len == kPs ? kExitOk : kExitFault)
        << "page file cut to " << len << "\n"
        << o.out;
    (void)run_info(f, o);
  }
}

TEST(VeltoCheck, CatalogFaultIsPlacedInThePageFile) {
  StoreFiles f = sample_store();
  // Snapshot byte 1 follows the page's 16 header bytes: 4096 + 16 + 1 = 4113, the offset expected
  // below. Columns count from 1, hence column 2.
  f.db[kPs + 16 + 1] = 'x';
  restamp(f.db, 1);
  Output o;
  ASSERT_EQ(run_check(f, o), kExitFault);
  // The reader stops at snapshot byte 1, which lies at payload offset 1 of page 1.
  EXPECT_NE(o.out.find("at line 1 column 2 (snapshot byte 1: page 1, byte offset 4113)"),
            std::string::npos)
      << o.out;
}

// A checkpoint stopped after staging its snapshot (stale: the log was not
// yet emptied) or after emptying the log (current: the copy into place
// failed) leaves a store the engine settles at its next open: check accepts
// both and sql sees every committed row.
TEST(VeltoCheck, InterruptedCheckpointIsSettledNotAFault) {
  using Op = FaultFileEnv::Op;
  for (bool current : {false, true}) {
    SCOPED_TRACE(current ? "current" : "stale");
    auto env = std::make_shared<FaultFileEnv>();
    {
      auto db = open_db(env);
      run(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
      run(*db, "INSERT INTO t VALUES (1, 'one')");
      ASSERT_TRUE(db->checkpoint().ok());
      run(*db, "INSERT INTO t VALUES (2, 'two')");
      // Writes: staged images, trailer, the Checkpoint record over the log
      // (stale when it fails), then the copy into place (current).
      env->fail(Op::Write, current ? 4 : 3, EIO);
      ASSERT_FALSE(db->checkpoint().ok());
      env->clear_failures();
    }
    env->crash(FaultFileEnv::Unsynced::Drop);
    StoreFiles f = files_of(*env);
    // Settled, this small store takes a header and one page, 8192 bytes. Anything longer shows
    // that the staged snapshot is still in the file, which both cases need.
    ASSERT_GT(f.db.size(), 2 * kPs);

    Output check;
    EXPECT_EQ(run_check(f, check), kExitOk) << check.out;
    EXPECT_NE(check.out.find(current ? "is current: the next open copies it into place"
                                     : "is stale: the next open cuts it off"),
              std::string::npos)
        << check.out;

    Output sql;
    // Row 2 comes from a different place in each case: replayed from the log when the staged
    // snapshot is stale, taken from the staged snapshot when it is current.
    ASSERT_EQ(run_sql(f, "SELECT id, body FROM t ORDER BY id", {}, sql), kExitOk) << sql.err;
    EXPECT_EQ(sql.out, "id | body\n---+-----\n 1 | one\n 2 | two\n(2 rows)\n");
  }
}

TEST(VeltoInfo, ReportsPagesSnapshotTablesIndexesAndLog) {
  StoreFiles f = sample_store();
  Output o;
  ASSERT_EQ(run_info(f, o), kExitOk) << o.err;
  // The page count of 3 includes the header page. The 2 rows are those of the snapshot, ids 1 and
  // 3; row 4 is still in the log and shows up only under "to replay".
  for (const char* want : {
           "page size     4096\n",
           "page count    3\n",
           "sealed        no (plain JSON)\n",
           "tables        1 (live rows)\n  t  2 rows\n",
           "  __pk_t  on t (id) unique\n  t_body  on t (body) unique\n",
           "log records   6: Begin 2, Sql 1, Commit 1, Rollback 1, Checkpoint 1\n",
           "to replay     1 committed transaction (1 statement) after the snapshot\n",
       }) {
    EXPECT_NE(o.out.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << o.out;
  }
  // The snapshot length is the number page 1 carries.
  const uint32_t len = base::get_u32_le(f.db.data() + kPs + 12);
  EXPECT_NE(o.out.find("snapshot      " + std::to_string(len) + " bytes in 2 pages\n"),
            std::string::npos)
      << o.out;
}

// A sealed snapshot is told from the catalog's text by more than its first
// byte: its random nonce starts with '{' in one store of 256.
TEST(VeltoInfo, SnapshotTextIsToldFromASealedBlobStartingWithABrace) {
  std::string sealed = "{";
  uint32_t x = 12345;
  for (int i = 0; i < 200; ++i) {
    // A fixed seed gives the same bytes on every run, and the unsigned product wraps by
    // definition. The top byte is used because the low bits of such a generator repeat in short
    // cycles.
    x = x * 1103515245u + 12345u;
    sealed.push_back(static_cast<char>(x >> 24));
  }
  // Text must start with '{', hold no control characters other than whitespace such as tab and
  // line breaks, and be complete UTF-8. The cases that fail each break one of these, apart from
  // the pseudo-random blob and the empty input.
  const struct {
    std::string bytes;
    bool text;
  } cases[] = {
      {"{\"tables\":[],\"name\":\"caf\xc3\xa9\"}", true},
      {"{\n\t\"a\": 1\r\n}", true},
      {sealed, false},
      {std::string("{\"a\":\x01}"), false},
      {"{\"a\":\"\xc3\"}", false},      // a lead byte without its continuation
      {"{\"a\":\"\xe2\x82\"}", false},  // cut short
      {"[1]", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_json_text(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

// Page checksums and the snapshot length can be read without the key, so info and check still
// succeed and merely say what they could not look into. sql needs the content itself and fails.
TEST(VeltoInfo, SealedSnapshotIsMeasuredButNotListed) {
  StoreFiles f = sample_store(/*sealed=*/true);
  Output info;
  ASSERT_EQ(run_info(f, info), kExitOk) << info.err;
  EXPECT_NE(
      info.out.find("sealed        yes (tables and indexes cannot be listed without the key)"),
      std::string::npos)
      << info.out;
  EXPECT_EQ(info.out.find("tables        "), std::string::npos);

  Output check;
  EXPECT_EQ(run_check(f, check), kExitOk) << check.out;
  EXPECT_NE(check.out.find("sealed: the catalog cannot be verified without the key"),
            std::string::npos);

  Output sql;
  EXPECT_EQ(run_sql(f, "SELECT * FROM t", {}, sql), kExitFault);
  EXPECT_NE(sql.err.find("the snapshot is sealed; it cannot be loaded without the key"),
            std::string::npos);
}

TEST(VeltoWal, ListsRecordsWithSqlAndParameters) {
  StoreFiles f = sample_store();
  Output o;
  ASSERT_EQ(run_wal(f, o), kExitOk) << o.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = o.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(o.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 9u) << o.out;  // header, 6 records, the parameters line, the count
  EXPECT_EQ(lines[0].substr(0, 4), "LSN ");
  EXPECT_NE(lines[1].find("Checkpoint"), std::string::npos);
  EXPECT_NE(lines[3].find("Sql         "), std::string::npos);
  EXPECT_NE(lines[3].find("INSERT INTO t VALUES (4, 'four', NULL)"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("params []"), std::string::npos) << lines[4];
  EXPECT_NE(lines[7].find("Rollback"), std::string::npos);
  EXPECT_EQ(lines[8], "(6 records, " + std::to_string(f.log->size()) + " bytes)");
}

TEST(VeltoWal, DamagedTailIsListedUpToTheFaultAndFails) {
  StoreFiles f = sample_store();
  // Three bytes less leave frame 5 incomplete, so frames 0 to 4 are listed on out as 5 records and
  // the fault goes to err.
  f.log->resize(f.log->size() - 3);
  Output o;
  EXPECT_EQ(run_wal(f, o), kExitFault);
  EXPECT_NE(o.out.find("(5 records, "), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("log frame 5 at byte offset"), std::string::npos) << o.err;
}

TEST(VeltoSql, ReplaysTheLogInMemoryAndPrintsRows) {
  StoreFiles f = sample_store();
  const StoreFiles before = f;
  Output o;
  ASSERT_EQ(run_sql(f, "SELECT id, data, id * 1000 AS n FROM t ORDER BY id", {}, o), kExitOk)
      << o.err;
  // Row 2 was deleted before the snapshot, row 4 is replayed from the log,
  // row 5 was rolled back.
  EXPECT_EQ(o.out,
            "id | data    | n\n"
            "---+---------+-----\n"
            " 1 | x'01ff' | 1000\n"
            " 3 | x'03ff' | 3000\n"
            " 4 | NULL    | 4000\n"
            "(3 rows)\n");
  Output j;
  ASSERT_EQ(run_sql(f, "SELECT id, data, id FROM t WHERE id <> 3 ORDER BY id", {true}, j), kExitOk)
      << j.err;
  // The blob 01 ff is "Af8=" in Base64. The second id column is renamed id_2, since a repeated key
  // in a JSON object would lose one of the values.
  EXPECT_EQ(j.out, R"([{"id":1,"data":"Af8=","id_2":1},{"id":4,"data":null,"id_2":4}])"
                   "\n");
  // The replay must work on the engine's own copy and leave the caller's bytes as they were.
  EXPECT_EQ(f.db, before.db);
  EXPECT_EQ(f.log, before.log);
}

TEST(VeltoSql, RefusesEverythingButSelect) {
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"INSERT INTO t VALUES (9, 'x', NULL)", "refused: statement 1 is INSERT"},
      {"SELECT * FROM t; DELETE FROM t", "refused: statement 2 is DELETE"},
      {"select id from t;update t set body = 'y'", "refused: statement 2 is UPDATE"},
      {"DROP TABLE t", "refused: statement 1 is DROP TABLE"},
      {"BEGIN", "refused: statement 1 is BEGIN"},
      {"CREATE INDEX i ON t (id)", "refused: statement 1 is CREATE INDEX"},
      {"", "the text holds no statement"},
      {" ; ", "the text holds no statement"},
      {"SELECT FROM", "the text does not parse: SQL syntax error"},
  };
  StoreFiles f = sample_store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Output o;
    // A refusal is a usage error, not a store fault. The empty output matters for "SELECT * FROM
    // t; DELETE FROM t": the whole text is judged before its first statement prints anything.
    EXPECT_EQ(run_sql(f, c.sql, {}, o), kExitUsage);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
  Output ok;
  EXPECT_EQ(run_sql(f, "SELECT id FROM t WHERE id = 1; SELECT body FROM t WHERE id = 4", {}, ok),
            kExitOk)
      << ok.err;
  // With several SELECTs only the last result is printed; the id from the first one does not
  // appear.
  EXPECT_EQ(ok.out, "body\n----\nfour\n(1 row)\n");
}

TEST(VeltoSql, FailedQueryIsStatusOne) {
  StoreFiles f = sample_store();
  Output o;
  // This text is a valid SELECT, so it passes the refusal step and fails only when it runs, hence
  // kExitFault rather than kExitUsage.
  EXPECT_EQ(run_sql(f, "SELECT * FROM missing", {}, o), kExitFault);
  EXPECT_NE(o.err.find("Table 'missing' not found"), std::string::npos) << o.err;
}

TEST(VeltoPrinter, EscapesAlignsAndFormatsEveryKind) {
  db_engine::QueryResult r;
  r.columns = {"v", "k"};
  r.rows = {
      {Value::Text("a\x1b[31mred\nline"), Value::Integer(-5)},
      {Value::Null(), Value::BigInt(1234567)},
      {Value::Boolean(true), Value::Double(2.0)},
      {Value::Blob({0x00, 0xab}), Value::Real(0.5f)},
      {Value::Text("caf\xc3\xa9\xff"), Value::Timestamp(42)},
  };
  // Widths are taken after escaping: the first value becomes 18 characters and sets the column.
  // The last one counts as 8 columns, caf, one for the two-byte letter and four for \xff, so it
  // gets 10 spaces of padding. Numbers are aligned to the right.
  EXPECT_EQ(format_table(r),
            "v                  | k\n"
            "-------------------+--------\n"
            "a\\x1b[31mred\\nline |      -5\n"
            "NULL               | 1234567\n"
            "true               |     2.0\n"
            "x'00ab'            |     0.5\n"
            "caf\xc3\xa9\\xff           |      42\n"
            "(5 rows)\n");
  db_engine::QueryResult j;
  j.columns = {"a", "a", "a_2"};
  j.rows = {{Value::Double(std::numeric_limits<double>::infinity()), Value::Text("x\ny"),
             Value::Text("\xff")}};
  // The second "a" becomes a_2, which forces the real a_2 on to a_2_2. JSON has no infinity, so it
  // is written as a string, and the backslash of the escaped byte is itself escaped.
  EXPECT_EQ(format_json_rows(j), R"([{"a":"inf","a_2":"x\ny","a_2_2":"\\xff"}])"
                                 "\n");
  db_engine::QueryResult empty;
  empty.columns = {"id"};
  // Without rows the table still shows its header and count, and the JSON is an empty array rather
  // than no output.
  EXPECT_EQ(format_table(empty), "id\n--\n(0 rows)\n");
  EXPECT_EQ(format_json_rows(empty), "[]\n");
}

TEST(VeltoCli, UsageErrorsAndHelp) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* where;  // "out" or "err"
    const char* text;
  } cases[] = {
      {{}, kExitUsage, "err", "velto: no command given"},
      {{"--help"}, kExitOk, "out", "commands:\n  info STORE"},
      {{"frobnicate", "x"}, kExitUsage, "err", "unknown command 'frobnicate'"},
      {{"info", "--verbose", "x"}, kExitUsage, "err", "unknown option '--verbose' for info"},
      {{"wal", "--json", "x"}, kExitUsage, "err", "unknown option '--json' for wal"},
      {{"check"}, kExitUsage, "err", "check takes one store path, 0 given"},
      {{"sql", "x"}, kExitUsage, "err", "sql takes a store path and a SQL text, 1 given"},
      {{"check", "--help"}, kExitOk, "out", "usage: velto check STORE"},
      {{"help", "sql"}, kExitOk, "out", "blobs as Base64 strings"},
      // Refused before the store is looked for: no file is needed.
      {{"sql", "/no/such/store", "DELETE FROM t"},
       kExitUsage,
       "err",
       "refused: statement 1 is DELETE"},
      {{"info", "/no/such/store"}, kExitFault, "err", "cannot open /no/such/store"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Output o;
    EXPECT_EQ(run_cli(c.args, o), c.status);
    // The std::string makes this compare the characters; two const char pointers would compare by
    // address.
    const std::string& text = std::string(c.where) == "out" ? o.out : o.err;
    EXPECT_NE(text.find(c.text), std::string::npos) << "out: " << o.out << "\nerr: " << o.err;
  }
}

}  // namespace
}  // namespace velto
