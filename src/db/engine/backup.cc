// The backup's takes, its snapshot text and its pages (see backup.h).
//
// What is copied. The snapshot is taken with no transaction of its own (id
// 0, which no transaction has): a version is copied when its creator had
// committed at pin() and its deleter (if any) had not. Versions are walked
// per table in row_id order (a table's versions are appended with growing
// ids, and pruning, which would drop or restamp them, waits while the backup
// is pinned), from a cursor that is a row_id, so that versions appended or
// removed meanwhile never move it; versions with an id at or past the
// table's next id at pin() are newer than the snapshot and are not looked at.
// Copied versions are written as a pruned checkpoint writes them: created by
// transaction 1, not deleted, with the counters of a fresh catalog.
//
// The text streams through a JSON writer into page images; page 1 (which
// carries the text's length) is written last, and with a sealed snapshot the
// text is held whole and sealed at the end.
#include "db/engine/backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/hex.h"
#include "base/json_writer.h"
#include "crypto/random.h"
#include "db/engine/catalog_snapshot_json.h"
#include "db/engine/checkpoint.h"
#include "db/engine/database.h"
#include "db/storage/encryption.h"
#include "db/storage/page.h"
#include "db/storage/page_layout.h"
#include "db/storage/pager.h"
#include "db/storage/wal.h"

namespace db_engine {

namespace {

using page_layout::kPageHeader;
using Clock = std::chrono::steady_clock;

// Page images of the snapshot text, fed in pieces: pages 2.. are written a
// run at a time as they fill, page 1 when the length is known.
class PageStream {
 public:
  PageStream(File& f, size_t ps) : f_(f), ps_(ps), payload_(ps - kPageHeader), page1_(ps, 0) {}

  DbResult<void> feed(std::string_view text) {
    while (!text.empty()) {
      if (length_ < payload_) {
        const size_t n = std::min<size_t>(text.size(), payload_ - size_t(length_));
        std::memcpy(page1_.data() + kPageHeader + length_, text.data(), n);
        length_ += n;
        text.remove_prefix(n);
        continue;
      }
      const size_t at = size_t((length_ - payload_) % payload_);
      if (at == 0) run_.resize(run_.size() + ps_, 0);
      const size_t n = std::min<size_t>(text.size(), payload_ - at);
      std::memcpy(run_.data() + run_.size() - ps_ + kPageHeader + at, text.data(), n);
      length_ += n;
      text.remove_prefix(n);
      if (at + n == payload_) {
        stamp_last(next_id_++);
        if (run_.size() >= kRunBytes) BASE_TRY(flush_run());
      }
    }
    return {};
  }

  // The last page, page 1 with the length, and the sync. Returns the file's
  // length.
  DbResult<uint64_t> finish() {
    if (length_ > MAX_SNAPSHOT_BYTES)
      return base::err(DbError::corruption("Catalog snapshot too large: it exceeds " +
                                           std::to_string(MAX_SNAPSHOT_BYTES) + " bytes"));
    if (length_ > payload_ && (length_ - payload_) % payload_ != 0) stamp_last(next_id_++);
    BASE_TRY(flush_run());
    base::put_u32_le(page1_.data() + page_layout::kSnapshotLengthAt, uint32_t(length_));
    base::put_u64_le(page1_.data() + page_layout::kPageIdAt, 1);
    base::put_u32_le(page1_.data() + page_layout::kPageCrcAt, page_payload_crc(page1_));
    BASE_TRY(f_.write_at(ps_, page1_));
    BASE_TRY(f_.sync_data());
    return next_id_ * uint64_t(ps_);
  }

 private:
  static constexpr size_t kRunBytes = size_t(1) << 20;

  void stamp_last(uint64_t id) {
    uint8_t* img = run_.data() + run_.size() - ps_;
    base::put_u64_le(img + page_layout::kPageIdAt, id);
    base::put_u32_le(img + page_layout::kPageCrcAt, page_payload_crc(base::ByteView(img, ps_)));
  }
  // Writes the stamped pages of the run (all of it but a page still filling).
  DbResult<void> flush_run() {
    const size_t whole = size_t(next_id_ - run_first_);
    if (whole == 0) return {};
    BASE_TRY(f_.write_at(run_first_ * ps_, base::ByteView(run_).subspan(0, whole * ps_)));
    f_.start_writeback(run_first_ * ps_, whole * ps_);
    run_.erase(run_.begin(), run_.begin() + std::ptrdiff_t(whole * ps_));
    run_first_ = next_id_;
    return {};
  }

  File& f_;
  size_t ps_, payload_;
  base::Bytes page1_;
  base::Bytes run_;         // images of pages run_first_.., the last maybe filling
  uint64_t run_first_ = 2;  // id of the first image in run_
  uint64_t next_id_ = 2;    // id of the next page to be completed
  uint64_t length_ = 0;     // text bytes fed
};

// A table as the snapshot saw it, without its rows.
struct TableCopy {
  TableSchema meta;  // name, columns, constraints, primary key, next_row_id
  uint64_t incarnation = 0;
  uint64_t cursor = 0;  // the row_id from which the next take looks
};

size_t weight(const Row& values) {
  size_t n = 0;
  for (const Value& v : values) {
    n += 16;
    if (v.kind() == ValueKind::Text) n += v.as_text().size();
    if (v.kind() == ValueKind::Blob) n += v.as_blob().size();
  }
  return n;
}

std::string temporary_name(const std::string& destination) {
  uint8_t r[8];
  vevod_engine::crypto::random_fill(r);
  return destination + ".backup-" + base::encode_hex(base::ByteView(r, sizeof r)) + ".tmp";
}

DbError exists_error(const std::string& what, const std::string& path) {
  return DbError::io(EEXIST, "Backup refused: " + what + " exists: " + path);
}

// Moves `from` to `to` unless `to` exists.
DbResult<void> rename_no_replace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return base::err(exists_error("the destination", to));
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return base::err(DbError::io(errno));
#endif
  // A file system without the flag: a new link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return base::err(exists_error("the destination", to));
    return base::err(DbError::io(errno));
  }
  (void)::unlink(from.c_str());
  return {};
}

}  // namespace

struct Backup::State {
  std::string destination, temporary;
  size_t page_size = 0;
  std::optional<Pager> pager;  // the temporary file, locked while written
  bool finished = false;

  // Fixed by pin().
  Database* pinned = nullptr;
  Snapshot snapshot;
  std::shared_ptr<KeyProvider> key_provider;
  std::vector<TableCopy> tables;
  std::vector<BTreeIndex> indexes;  // definitions only
  size_t table = 0;                 // the table takes are at

  // What the last take() held: rows of tables[batch_table]; the table's
  // rows are all taken when batch_done.
  std::vector<VersionedRow> batch;
  size_t batch_table = 0;
  bool batch_done = false;
  bool have_batch = false;

  // The text.
  std::string json_buffer, sealed_text;
  std::optional<PageStream> pages;
  std::optional<DbError> sink_error;
  std::optional<base::JsonWriter> w;
  bool table_open = false;

  BackupStats stats;
};

Backup::Backup(std::unique_ptr<State> s) : s_(std::move(s)) {}

Backup::~Backup() {
  if (!s_->finished) {
    s_->pager.reset();
    (void)::unlink(s_->temporary.c_str());
  }
}

DbResult<std::unique_ptr<Backup>> Backup::create(const VeltoDB& db,
                                                 const std::string& destination) {
  FileEnv& env = FileEnv::posix();
  if (env.exists(destination)) return base::err(exists_error("the destination", destination));
  const std::string log = log_path_for(destination);
  if (env.exists(log)) return base::err(exists_error("a log beside the destination", log));
  auto s = std::make_unique<State>();
  s->destination = destination;
  s->temporary = temporary_name(destination);
  s->page_size = state_of(db).page_size;
  std::unique_ptr<Backup> b(new Backup(std::move(s)));
  State& st = *b->s_;
  BASE_ASSIGN_OR_RETURN(Pager pager, Pager::open(env, st.temporary, st.page_size));
  st.pager.emplace(std::move(pager));
  st.pages.emplace(st.pager->file(), st.page_size);
  auto sink = [&st](std::string_view chunk) -> base::Result<void, std::string> {
    if (st.sink_error) return base::err(std::string("write failed"));
    if (st.key_provider) {
      st.sealed_text.append(chunk);
      return {};
    }
    if (auto r = st.pages->feed(chunk); !r.ok()) {
      st.sink_error = std::move(r).error();
      return base::err(std::string("write failed"));
    }
    return {};
  };
  st.w.emplace(st.json_buffer, std::move(sink));
  return b;
}

void Backup::pin(VeltoDB& db) {
  State& s = *s_;
  Database& d = state_of(db);
  s.pinned = &d;
  ++d.backup_pins;
  // Id 0 belongs to no transaction: the snapshot sees committed work only.
  s.snapshot = d.txn_manager.snapshot_for(0);
  s.key_provider = d.key_provider;
  for (const auto& [name, t] : d.catalog.tables) {
    TableCopy c;
    c.meta.name = t->name;
    c.meta.columns = t->columns;
    c.meta.table_constraints = t->table_constraints;
    c.meta.primary_key_cols = t->primary_key_cols;
    c.meta.next_row_id = t->next_row_id;
    c.incarnation = t->incarnation;
    s.tables.push_back(std::move(c));
  }
  for (const auto& [name, idx] : d.catalog.indexes)
    s.indexes.emplace_back(idx->name, idx->table, idx->columns, idx->unique);
}

void Backup::unpin(VeltoDB& db) {
  State& s = *s_;
  if (!s.pinned) return;
  Database& d = state_of(db);
  if (d.backup_pins > 0) --d.backup_pins;
  s.pinned = nullptr;
}

DbResult<bool> Backup::take(VeltoDB& db) {
  State& s = *s_;
  const auto started = Clock::now();
  const Database& d = state_of(db);
  s.batch.clear();
  s.have_batch = false;
  if (s.table >= s.tables.size()) return false;
  TableCopy& c = s.tables[s.table];
  auto it = d.catalog.tables.find(c.meta.name);
  if (it == d.catalog.tables.end() || it->second->incarnation != c.incarnation)
    return base::err(
        DbError::conflict("Table '" + c.meta.name + "' was dropped during the backup"));
  const TableSchema& t = *it->second;
  const auto& rows = t.rows;
  auto pos = std::lower_bound(rows.begin(), rows.end(), c.cursor,
                              [](const VersionedRow& r, uint64_t id) { return r.row_id < id; });
  size_t bytes = 0, scanned = 0;
  const auto& committed = d.txn_manager.committed;
  for (; pos != rows.end() && pos->row_id < c.meta.next_row_id; ++pos, ++scanned) {
    if (s.batch.size() >= kTakeRows || bytes >= kTakeBytes || scanned >= kTakeScanned) break;
    if (pos != rows.begin() && std::prev(pos)->row_id >= pos->row_id)
      return base::err(DbError::corruption("Rows of table '" + c.meta.name +
                                           "' are not in row id order: the backup stops"));
    if (!s.snapshot.is_visible(*pos, committed)) continue;
    s.batch.push_back(VersionedRow{pos->row_id, 1, std::nullopt, pos->values});
    bytes += weight(pos->values);
  }
  s.batch_done = pos == rows.end() || pos->row_id >= c.meta.next_row_id;
  c.cursor = pos == rows.end() ? c.meta.next_row_id : pos->row_id;
  s.batch_table = s.table;
  s.have_batch = true;
  if (s.batch_done) ++s.table;
  const auto held = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
  ++s.stats.takes;
  s.stats.longest_take = std::max(s.stats.longest_take, held);
  return s.table < s.tables.size();
}

DbResult<void> Backup::write() {
  State& s = *s_;
  base::JsonWriter& w = *s.w;
  if (!s.have_batch) return {};
  if (!s.table_open) {
    if (s.batch_table == 0) {
      w.begin_object();
      w.key("tables");
      w.begin_object();
    }
    const TableCopy& c = s.tables[s.batch_table];
    w.key(c.meta.name);
    w.begin_object();
    snapshot_json::write_table_schema(w, c.meta);
    w.key("next_row_id");
    w.write_u64(c.meta.next_row_id);
    w.key("rows");
    w.begin_array();
    s.table_open = true;
  }
  for (const VersionedRow& row : s.batch) snapshot_json::write_row(w, row);
  s.stats.rows += s.batch.size();
  s.batch.clear();
  s.have_batch = false;
  if (s.batch_done) {
    w.end_array();
    w.end_object();
    s.table_open = false;
  }
  if (s.sink_error) return base::err(*s.sink_error);
  return {};
}

DbResult<BackupStats> Backup::finish() {
  State& s = *s_;
  base::JsonWriter& w = *s.w;
  if (s.tables.empty()) {
    w.begin_object();
    w.key("tables");
    w.begin_object();
  }
  w.end_object();
  w.key("indexes");
  w.begin_object();
  for (const BTreeIndex& idx : s.indexes) {
    w.key(idx.name);
    snapshot_json::write_index(w, idx);
  }
  w.end_object();
  // The counters of a fresh catalog: every copied version is transaction 1's.
  w.key("next_txn_id");
  w.write_u64(2);
  w.key("max_committed");
  w.write_u64(1);
  w.key("committed_txns");
  w.begin_array();
  w.write_u64(1);
  w.end_array();
  w.end_object();
  auto flushed = w.finish();
  if (s.sink_error) return base::err(*s.sink_error);
  if (!flushed.ok()) return base::err(DbError::io(EIO, flushed.error()));
  if (s.key_provider) {
    BASE_ASSIGN_OR_RETURN(EncryptionKey key, s.key_provider->get_key());
    std::string sealed;
    BASE_TRY(encrypt_bytes_into(key, base::as_bytes(s.sealed_text), sealed));
    s.sealed_text = std::string();
    BASE_TRY(s.pages->feed(sealed));
  }
  BASE_ASSIGN_OR_RETURN(s.stats.bytes, s.pages->finish());
  s.pager.reset();
  BASE_TRY(rename_no_replace(s.temporary, s.destination));
  s.finished = true;
  BASE_TRY(FileEnv::posix().sync_dir(parent_dir(s.destination)));
  return s.stats;
}

DbResult<BackupStats> backup_database(VeltoDB& db, const std::string& destination) {
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Backup> b, Backup::create(db, destination));
  b->pin(db);
  for (bool more = true; more;) {
    auto taken = b->take(db);
    auto written = taken.ok() ? b->write() : DbResult<void>(base::err(taken.error()));
    if (!written.ok()) {
      b->unpin(db);
      return base::err(std::move(written).error());
    }
    more = *taken;
  }
  b->unpin(db);
  return b->finish();
}

}  // namespace db_engine
