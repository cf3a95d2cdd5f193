// The snapshot writers: the whole text at once, and the text as pieces that
// reuse the old snapshot's row text (PieceWriter).
#include <algorithm>
#include <memory>

#include "db/engine/catalog_snapshot.h"
#include "db/engine/catalog_snapshot_json.h"

namespace db_engine {

using base::JsonWriter;
using snapshot_json::write_index;
using snapshot_json::write_row;
using snapshot_json::write_table;
using snapshot_json::write_table_schema;

namespace {

void write_catalog_tail(JsonWriter& w, const Catalog& catalog, const TransactionManager& txns);

// Builds the pieces of a snapshot text; see write_catalog_snapshot_text.
class PieceWriter {
 public:
  PieceWriter(SnapshotText& out, const SnapshotMemo* old, std::vector<std::string>* spare)
      : out_(out), old_(old), spare_(spare), w_(cur_) {
    next_buffer();
  }

  JsonWriter& writer() { return w_; }
  uint64_t pos() const { return base_ + cur_.size(); }

  void table(const std::string& name, const TableSchema& t) {
    w_.key(name);
    w_.begin_object();
    const size_t schema_from = cur_.size();
    write_table_schema(w_, t);
    TableSpan& nt = out_.memo->tables[name];
    nt.incarnation = t.incarnation;
    nt.schema_text.assign(cur_, schema_from, std::string::npos);
    nt.rows.reserve(t.rows.size());
    w_.key("next_row_id");
    w_.write_u64(t.next_row_id);
    w_.key("rows");
    w_.begin_array();

    const TableSpan* ot = nullptr;
    if (old_) {
      auto it = old_->tables.find(name);
      if (it != old_->tables.end() && it->second.incarnation == t.incarnation &&
          it->second.schema_text == nt.schema_text)
        ot = &it->second;
    }
    size_t m = 0;  // next candidate in ot->rows
    run_first_ = kNone;
    for (const VersionedRow& row : t.rows) {
      if (ot) {
        // Versions are appended with growing ids, so the old list is walked
        // once; a version without a match is written anew.
        while (m < ot->rows.size() && ot->rows[m].row_id < row.row_id) ++m;
        if (m < ot->rows.size() && same_version(ot->rows[m], row)) {
          if (run_first_ != kNone && m != run_last_ + 1) end_run(*ot, nt);
          if (run_first_ == kNone) {
            run_first_ = m;
            run_new_first_ = nt.rows.size();
          }
          run_last_ = m;
          nt.rows.push_back(ot->rows[m]);  // offsets fixed in end_run
          ++m;
          continue;
        }
      }
      if (ot && run_first_ != kNone) end_run(*ot, nt);
      fresh_row(row, nt);
    }
    if (ot && run_first_ != kNone) end_run(*ot, nt);
    w_.end_array();
    w_.end_object();
  }

  void finish() {
    cut();
    out_.length = base_;
    out_.memo->length = base_;
  }

 private:
  static constexpr size_t kNone = size_t(-1);
  static constexpr size_t kPieceBytes = size_t(1) << 20;
  // Room for a piece and the row that takes it past kPieceBytes, so that the
  // text rarely moves while it grows.
  static constexpr size_t kPieceCapacity = kPieceBytes + (size_t(64) << 10);

  static bool same_version(const RowSpan& s, const VersionedRow& r) {
    return s.row_id == r.row_id && s.created_txn == r.created_txn &&
           s.deleted == r.deleted_txn.has_value() &&
           (!s.deleted || s.deleted_txn == *r.deleted_txn);
  }

  void fresh_row(const VersionedRow& row, TableSpan& nt) {
    RowSpan span;
    span.row_id = row.row_id;
    span.created_txn = row.created_txn;
    span.deleted = row.deleted_txn.has_value();
    span.deleted_txn = row.deleted_txn.value_or(0);
    write_fresh_row(row);
    span.end = pos();
    span.begin = span.end - row_text_size_;
    nt.rows.push_back(span);
    if (cur_.size() >= kPieceBytes) cut();
  }

  // The old text of versions run_first_..run_last_ (commas between them
  // included) becomes one piece.
  void end_run(const TableSpan& ot, TableSpan& nt) {
    const uint64_t ob = ot.rows[run_first_].begin, oe = ot.rows[run_last_].end;
    w_.write_raw({});  // the comma before the run, when one is due
    cut();
    const uint64_t nb = base_;
    SnapshotPiece piece;
    piece.from_old = true;
    piece.old_begin = ob;
    piece.old_end = oe;
    out_.pieces.push_back(std::move(piece));
    base_ += oe - ob;
    for (size_t i = run_new_first_; i < nt.rows.size(); ++i) {
      nt.rows[i].begin = nt.rows[i].begin - ob + nb;
      nt.rows[i].end = nt.rows[i].end - ob + nb;
    }
    run_first_ = kNone;
  }

  void cut() {
    if (cur_.empty()) return;
    SnapshotPiece piece;
    piece.text = std::move(cur_);
    next_buffer();
    base_ += piece.text.size();
    out_.pieces.push_back(std::move(piece));
  }

  // An empty current text with room for a piece.
  void next_buffer() {
    if (spare_ && !spare_->empty()) {
      cur_ = std::move(spare_->back());
      spare_->pop_back();
      cur_.clear();
    } else {
      cur_ = std::string();
    }
    cur_.reserve(kPieceCapacity);
  }

  void write_fresh_row(const VersionedRow& row) {
    const size_t before = cur_.size();
    write_row(w_, row);
    // The row object starts after the comma the writer may have placed.
    row_text_size_ = cur_.size() - before;
    if (row_text_size_ > 0 && cur_[before] == ',') --row_text_size_;
  }

  SnapshotText& out_;
  const SnapshotMemo* old_;
  std::vector<std::string>* spare_;
  std::string cur_;
  JsonWriter w_;
  uint64_t base_ = 0;
  size_t row_text_size_ = 0;
  size_t run_first_ = kNone, run_last_ = 0, run_new_first_ = 0;
};

}  // namespace

SnapshotText write_catalog_snapshot_text(const Catalog& catalog, const TransactionManager& txns,
                                         const SnapshotMemo* old, std::vector<std::string>* spare) {
  SnapshotText out;
  out.memo = std::make_shared<SnapshotMemo>();
  PieceWriter pw(out, old, spare);
  JsonWriter& w = pw.writer();
  w.begin_object();
  w.key("tables");
  w.begin_object();
  for (const auto& [name, t] : catalog.tables) pw.table(name, *t);
  w.end_object();
  write_catalog_tail(w, catalog, txns);
  w.end_object();
  pw.finish();
  return out;
}

void write_catalog_snapshot(JsonWriter& w, const Catalog& catalog, const TransactionManager& txns) {
  w.begin_object();
  w.key("tables");
  w.begin_object();
  for (const auto& [name, t] : catalog.tables) {
    w.key(name);
    write_table(w, *t);
  }
  w.end_object();
  write_catalog_tail(w, catalog, txns);
  w.end_object();
}

namespace {

// "indexes" and the transaction counters, after "tables".
void write_catalog_tail(JsonWriter& w, const Catalog& catalog, const TransactionManager& txns) {
  w.key("indexes");
  w.begin_object();
  for (const auto& [name, idx] : catalog.indexes) {
    w.key(name);
    write_index(w, *idx);
  }
  w.end_object();
  w.key("next_txn_id");
  w.write_u64(txns.next_txn_id);
  w.key("max_committed");
  w.write_u64(txns.max_committed);
  w.key("committed_txns");
  // Sorted, so the same catalog always gives the same bytes.
  std::vector<uint64_t> committed(txns.committed.begin(), txns.committed.end());
  std::sort(committed.begin(), committed.end());
  w.begin_array();
  for (uint64_t id : committed) w.write_u64(id);
  w.end_array();
}

}  // namespace

std::string catalog_snapshot_json(const Catalog& catalog, const TransactionManager& txns) {
  std::string out;
  JsonWriter w(out);
  write_catalog_snapshot(w, catalog, txns);
  return out;
}

}  // namespace db_engine
