#include "db/engine/recovery.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "base/parallel.h"
#include "db/engine/catalog_snapshot.h"
#include "db/engine/checkpoint.h"
#include "db/engine/database.h"
#include "db/engine/velto_db.h"
#include "db/sql/value_json.h"
#include "db/storage/encryption.h"
#include "db/storage/page.h"
#include "db/storage/page_layout.h"
#include "db/storage/snapshot_reader.h"

namespace db_engine {

std::vector<ReplayEntry> committed_wal_replay_plan(const std::vector<WalRecord>& records) {
  std::vector<WalRecord> copy = records;
  return committed_wal_replay_plan(std::move(copy));
}

std::vector<ReplayEntry> committed_wal_replay_plan(std::vector<WalRecord>&& records) {
  size_t start = 0;
  for (size_t i = records.size(); i-- > 0;) {
    if (std::holds_alternative<WalPayload::Checkpoint>(records[i].payload.v)) {
      start = i + 1;
      break;
    }
  }
  std::map<uint64_t, std::vector<ReplayEntry>> pending;
  std::set<uint64_t> committed;
  std::vector<uint64_t> commit_order;
  for (size_t i = start; i < records.size(); ++i) {
    WalRecord& rec = records[i];
    std::visit(
        [&](auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, WalPayload::Begin>) {
            pending.try_emplace(p.txn_id);
          } else if constexpr (std::is_same_v<P, WalPayload::Sql>) {
            pending[p.txn_id].push_back({rec.lsn, std::move(p.sql), std::move(p.params_json)});
          } else if constexpr (std::is_same_v<P, WalPayload::Commit>) {
            if (committed.insert(p.txn_id).second) commit_order.push_back(p.txn_id);
          } else if constexpr (std::is_same_v<P, WalPayload::Rollback>) {
            pending.erase(p.txn_id);
          }
        },
        rec.payload.v);
  }
  // Each committed transaction contributes its statements once, in the
  // order the commits were logged; the lists are taken as they stand at the
  // end of the walk.
  std::vector<ReplayEntry> plan;
  for (uint64_t id : commit_order) {
    auto it = pending.find(id);
    if (it == pending.end()) continue;
    for (auto& e : it->second) plan.push_back(std::move(e));
    pending.erase(it);
  }
  return plan;
}

namespace {

using page_layout::kPageHeader;

DbError corrupt_payload(const std::string& fault) {
  return DbError::corruption("Corrupt catalog payload: " + fault);
}

// Why reading the snapshot pages stopped short, as open reports it.
DbError snapshot_read_error(const SnapshotRead& r, uint64_t len) {
  if (r.stop == SnapshotRead::Stop::BadPage)
    return DbError::corruption("Snapshot page " + std::to_string(r.page) +
                               " is damaged: " + r.fault->detail());
  return DbError::corruption("Snapshot is cut short: page 1 gives a length of " +
                             std::to_string(len) + " bytes, but the page file ends before page " +
                             std::to_string(r.page));
}

// The snapshot bytes B of pages 1.. (page 1 already read and verified), in a
// buffer with kJsonPadding spare bytes after them. A page that fails its
// check, or a file that ends first, fails open naming the page: the store
// is never taken for an empty one.
DbResult<std::string> collect_snapshot(Database& db, const Page& page1, uint64_t len) {
  BASE_ASSIGN_OR_RETURN(
      SnapshotRead r, read_snapshot_pages(db.pager->file(), db.page_size, 1, db.pager->page_count(),
                                          page1.data, len));
  if (r.stop != SnapshotRead::Stop::Complete) return base::err(snapshot_read_error(r, len));
  return std::move(r.bytes);
}

// Page 1 with length 0 is the empty page a checkpoint writes before the
// first snapshot: its payload is all zeros. Snapshot bytes there mean the
// length field (which the page CRC does not cover) was damaged.
bool holds_bytes(const Page& page1) {
  return std::any_of(page1.data.begin() + kPageHeader, page1.data.end(),
                     [](uint8_t b) { return b != 0; });
}

// Reads an unsealed snapshot as it comes off the pages (see
// SnapshotStreamReader); nullopt when the whole text must be read instead.
DbResult<std::optional<PersistedCatalog>> stream_snapshot(Database& db, const Page& page1,
                                                          uint64_t len,
                                                          std::shared_ptr<SnapshotMemo>* memo) {
  SnapshotStreamReader reader;
  BASE_ASSIGN_OR_RETURN(
      SnapshotRead r, read_snapshot_pages(db.pager->file(), db.page_size, 1, db.pager->page_count(),
                                          page1.data, len, [&](std::string_view b) {
                                            reader.feed(b);
                                            return !reader.gave_up();
                                          }));
  // Given up on: the whole text is read again, and says what it says.
  if (r.taker_stopped) return std::optional<PersistedCatalog>();
  if (r.stop != SnapshotRead::Stop::Complete) return base::err(snapshot_read_error(r, len));
  return reader.finish(memo);
}

// Reads the whole text of a sealed snapshot, decrypted where it was read so
// that the text is held once.
DbResult<base::Result<PersistedCatalog, std::string>> read_sealed_snapshot(Database& db,
                                                                           const Page& page1,
                                                                           uint64_t len) {
  BASE_ASSIGN_OR_RETURN(std::string bytes, collect_snapshot(db, page1, len));
  BASE_ASSIGN_OR_RETURN(EncryptionKey key, db.key_provider->get_key());
  const size_t sealed_len = bytes.size();
  BASE_ASSIGN_OR_RETURN(
      size_t plain_len,
      decrypt_bytes_in_place(
          key, std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), sealed_len)));
  // The tag and the padding reserved after the text make up the reader's
  // spare bytes.
  bytes.resize(sealed_len + base::kJsonPadding, ' ');
  return read_catalog_snapshot_padded(std::string_view(bytes.data() + kSealNonceSize, plain_len));
}

// Reads the whole text of an unsealed snapshot.
DbResult<base::Result<PersistedCatalog, std::string>> read_plain_snapshot(Database& db,
                                                                          const Page& page1,
                                                                          uint64_t len) {
  BASE_ASSIGN_OR_RETURN(std::string bytes, collect_snapshot(db, page1, len));
  size_t text_len = bytes.size();
  bytes.resize(text_len + base::kJsonPadding, ' ');
  return read_catalog_snapshot_padded(std::string_view(bytes.data(), text_len));
}

// The snapshot of `len` bytes that page 1 starts. An unsealed snapshot is
// read as it streams off the pages, with no copy of the whole text; the
// text is read whole when it is sealed, and when the stream reader cannot
// follow it.
DbResult<PersistedCatalog> read_snapshot(Database& db, const Page& page1, uint64_t len,
                                         std::shared_ptr<SnapshotMemo>* memo) {
  if (!db.key_provider) {
    BASE_ASSIGN_OR_RETURN(std::optional<PersistedCatalog> streamed,
                          stream_snapshot(db, page1, len, memo));
    if (streamed) return std::move(*streamed);
  }
  base::Result<PersistedCatalog, std::string> parsed = base::err(std::string());
  if (db.key_provider) {
    BASE_ASSIGN_OR_RETURN(parsed, read_sealed_snapshot(db, page1, len));
  } else {
    BASE_ASSIGN_OR_RETURN(parsed, read_plain_snapshot(db, page1, len));
  }
  if (!parsed.ok()) return base::err(corrupt_payload(parsed.error()));
  return std::move(parsed).value();
}

// Puts a snapshot read into the handle: tables (with fresh incarnations and
// their row maps), the memo of the text, the transaction counters and the
// rebuilt indexes.
void install_snapshot(Database& db, PersistedCatalog pc, std::shared_ptr<SnapshotMemo> memo) {
  for (auto& [name, t] : pc.catalog.tables) {
    t->incarnation = db.new_incarnation();
    t->reindex();
  }
  // The text just read is what pages 1.. hold: the first checkpoint copies
  // the rows that have not changed from it.
  if (memo) {
    for (auto& [name, span] : memo->tables)
      span.incarnation = pc.catalog.tables.at(name)->incarnation;
    db.snapshot_memo = std::move(memo);
  }
  db.catalog = std::move(pc.catalog);
  db.txn_manager.next_txn_id = std::max<uint64_t>(pc.next_txn_id, 2);
  db.txn_manager.max_committed = pc.max_committed == 0 ? 1 : pc.max_committed;
  db.txn_manager.committed.clear();
  db.txn_manager.committed.insert(pc.committed_txns.begin(), pc.committed_txns.end());
  db.txn_manager.committed.insert(1);
  db.rebuild_all_indexes();
}

}  // namespace

DbResult<void> load_snapshot(Database& db) {
  BASE_TRY(settle_staged_snapshot(db));
  if (db.pager->page_count() < 2) return {};
  BASE_ASSIGN_OR_RETURN(Page page1, db.pager->read_page(1));
  const uint64_t len = base::get_u32_le(page1.data.data() + page_layout::kSnapshotLengthAt);
  if (len == 0) {
    if (holds_bytes(page1))
      return base::err(DbError::corruption(
          "Snapshot page 1 is damaged: it gives a length of 0 but holds snapshot bytes"));
    return {};
  }
  db.snapshot_bytes = len;
  std::shared_ptr<SnapshotMemo> memo;
  BASE_ASSIGN_OR_RETURN(PersistedCatalog pc, read_snapshot(db, page1, len, &memo));
  install_snapshot(db, std::move(pc), std::move(memo));
  return {};
}

namespace {

// Entries whose parameters are read at once before they run.
constexpr size_t kReplayBatch = 8192;

// The parameter values of each entry (empty when its JSON does not read:
// the statement then fails as it would with no parameters), into `out`.
void read_params_of(std::span<const ReplayEntry> entries, std::span<std::vector<Value>> out) {
  for (size_t i = 0; i < entries.size(); ++i) {
    auto params = values_from_json(entries[i].params_json);
    if (params.ok())
      out[i] = std::move(params).value();
    else
      out[i].clear();
  }
}

void read_params(std::span<const ReplayEntry> entries, std::vector<std::vector<Value>>& out) {
  out.resize(entries.size());
  base::run_in_shares(entries.size(), std::min(base::worker_count(8), (entries.size() + 255) / 256),
                      [&](size_t from, size_t count) {
                        read_params_of(entries.subspan(from, count),
                                       std::span<std::vector<Value>>(out.data() + from, count));
                      });
}

}  // namespace

DbResult<void> replay_log(Database& db) {
  if (!db.replay_wal) return {};
  BASE_ASSIGN_OR_RETURN(std::vector<WalRecord> records, db.wal->read_all());
  const bool any_record = !records.empty();
  std::vector<ReplayEntry> plan = committed_wal_replay_plan(std::move(records));
  records = std::vector<WalRecord>();

  // A prune walks every row, so its interval grows with the tables: dead
  // versions stay below about a quarter of the rows, and pruning costs a
  // constant per replayed statement instead of growing with the store.
  auto rows_held = [&db] {
    size_t n = 0;
    for (const auto& [name, t] : db.catalog.tables) n += t->rows.size();
    return n;
  };
  size_t since_prune = 0;
  size_t interval = std::max(REPLAY_PRUNE_INTERVAL, rows_held() / 4);
  // The parameters' JSON is read on helper threads a batch at a time (the
  // texts are independent); the statements run in log order on this one.
  std::vector<std::vector<Value>> values;
  for (size_t from = 0; from < plan.size(); from += kReplayBatch) {
    const size_t count = std::min(kReplayBatch, plan.size() - from);
    read_params(std::span<const ReplayEntry>(plan.data() + from, count), values);
    for (size_t i = 0; i < count; ++i) {
      BASE_TRY(db.execute_internal(plan[from + i].sql, values[i], false));
      if (++since_prune >= interval) {
        db.prune_dead_mvcc_rows();
        since_prune = 0;
        interval = std::max(REPLAY_PRUNE_INTERVAL, rows_held() / 4);
      }
    }
  }
  if (db.open_check) BASE_TRY(std::exchange(db.open_check, nullptr)());
  // The log is cut to the new snapshot's record; writing the staged pages
  // into place need not delay open.
  if (db.auto_checkpoint && any_record)
    BASE_TRY(run_checkpoint(db, LogRestart::Cut, MAX_SNAPSHOT_BYTES, Promote::Background));
  return {};
}

DbResult<void> Database::load_snapshot() {
  return db_engine::load_snapshot(*this);
}
DbResult<void> Database::replay_log() {
  return db_engine::replay_log(*this);
}

}  // namespace db_engine
