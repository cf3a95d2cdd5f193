#include "db/engine/catalog_snapshot.h"

#include <algorithm>
#include <memory>

#include "base/json_reader.h"
#include "db/sql/ast_json.h"
#include "db/sql/value_json.h"

namespace db_engine {

namespace {

using base::JsonReader;
using base::JsonWriter;
using Res = base::Result<void, std::string>;

void write_strings(JsonWriter& w, const std::vector<std::string>& names) {
  w.begin_array();
  for (const auto& n : names) w.write_string(n);
  w.end_array();
}

void write_row(JsonWriter& w, const VersionedRow& row) {
  w.begin_object();
  w.key("row_id");
  w.write_u64(row.row_id);
  w.key("created_txn");
  w.write_u64(row.created_txn);
  w.key("deleted_txn");
  if (row.deleted_txn)
    w.write_u64(*row.deleted_txn);
  else
    w.write_null();
  w.key("values");
  write_values_json(w, row.values);
  w.end_object();
}

// The members before "next_row_id" (after the opening brace).
void write_table_schema(JsonWriter& w, const TableSchema& t) {
  w.key("name");
  w.write_string(t.name);
  w.key("columns");
  write_column_defs_json(w, t.columns);
  w.key("table_constraints");
  write_table_constraints_json(w, t.table_constraints);
  w.key("primary_key_cols");
  write_strings(w, t.primary_key_cols);
}

void write_table(JsonWriter& w, const TableSchema& t) {
  w.begin_object();
  write_table_schema(w, t);
  w.key("next_row_id");
  w.write_u64(t.next_row_id);
  w.key("rows");
  w.begin_array();
  for (const auto& row : t.rows) write_row(w, row);
  w.end_array();
  w.end_object();
}

void write_index(JsonWriter& w, const BTreeIndex& idx) {
  w.begin_object();
  w.key("name");
  w.write_string(idx.name);
  w.key("table");
  w.write_string(idx.table);
  w.key("columns");
  write_strings(w, idx.columns);
  w.key("unique");
  w.write_bool(idx.unique);
  w.end_object();
}

base::Result<std::vector<std::string>, std::string> read_strings(JsonReader& r) {
  std::vector<std::string> out;
  BASE_TRY(r.begin_array());
  while (r.next_element()) {
    BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
    out.emplace_back(s);
  }
  return out;
}

constexpr std::string_view kRowFields[] = {"row_id", "created_txn", "deleted_txn", "values"};

base::Result<VersionedRow, std::string> read_row(JsonReader& r) {
  VersionedRow row;
  auto on_field = [&](size_t i) -> Res {
    switch (i) {
      case 0: {
        BASE_ASSIGN_OR_RETURN(row.row_id, r.read_u64());
        return {};
      }
      case 1: {
        BASE_ASSIGN_OR_RETURN(row.created_txn, r.read_u64());
        return {};
      }
      case 2: {
        if (r.try_null()) return {};
        BASE_ASSIGN_OR_RETURN(uint64_t d, r.read_u64("u64 or null"));
        row.deleted_txn = d;
        return {};
      }
      default: {
        BASE_ASSIGN_OR_RETURN(row.values, read_values_json(r));
        return {};
      }
    }
  };
  // deleted_txn (bit 2) may be missing.
  BASE_TRY(r.read_fields({kRowFields, 0b1011}, on_field, "struct VersionedRow"));
  return row;
}

constexpr std::string_view kTableFields[] = {"name",        "columns", "table_constraints",
                                             "primary_key_cols", "next_row_id", "rows"};

base::Result<std::shared_ptr<TableSchema>, std::string> read_table(JsonReader& r) {
  auto t = std::make_shared<TableSchema>();
  // The value count of each row is checked against the columns, which may
  // come after the rows in a hand-made document: remember where each row
  // ended and check once the object is complete.
  std::vector<base::JsonMark> row_ends;
  auto on_field = [&](size_t i) -> Res {
    switch (i) {
      case 0: {
        BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
        t->name = std::string(s);
        return {};
      }
      case 1: {
        BASE_ASSIGN_OR_RETURN(t->columns, read_column_defs_json(r));
        return {};
      }
      case 2: {
        BASE_ASSIGN_OR_RETURN(t->table_constraints, read_table_constraints_json(r));
        return {};
      }
      case 3: {
        BASE_ASSIGN_OR_RETURN(t->primary_key_cols, read_strings(r));
        return {};
      }
      case 4: {
        BASE_ASSIGN_OR_RETURN(t->next_row_id, r.read_u64());
        return {};
      }
      default: {
        BASE_TRY(r.begin_array());
        while (r.next_element()) {
          BASE_ASSIGN_OR_RETURN(VersionedRow row, read_row(r));
          t->rows.push_back(std::move(row));
          row_ends.push_back(r.mark());
        }
        return {};
      }
    }
  };
  BASE_TRY(r.read_fields({kTableFields, 0b111111}, on_field, "struct TableSchema"));
  for (size_t i = 0; i < t->rows.size(); ++i) {
    if (t->rows[i].values.size() != t->columns.size())
      return base::err(r.error_at(row_ends[i], "invalid length " + std::to_string(t->rows[i].values.size()) +
                                                   ", expected " + std::to_string(t->columns.size()) +
                                                   " values in row " + std::to_string(t->rows[i].row_id) +
                                                   " of table `" + t->name + "`"));
  }
  return t;
}

constexpr std::string_view kIndexFields[] = {"name", "table", "columns", "unique"};

base::Result<std::shared_ptr<BTreeIndex>, std::string> read_index(JsonReader& r) {
  auto idx = std::make_shared<BTreeIndex>();
  auto on_field = [&](size_t i) -> Res {
    switch (i) {
      case 0: {
        BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
        idx->name = std::string(s);
        return {};
      }
      case 1: {
        BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
        idx->table = std::string(s);
        return {};
      }
      case 2: {
        BASE_ASSIGN_OR_RETURN(idx->columns, read_strings(r));
        return {};
      }
      default: {
        BASE_ASSIGN_OR_RETURN(idx->unique, r.read_bool());
        return {};
      }
    }
  };
  BASE_TRY(r.read_fields({kIndexFields, 0b1111}, on_field, "struct BTreeIndex"));
  return idx;
}

// An object of named members; a name given twice is an error, as for the
// fixed member sets.
template <typename T, typename ReadOne>
Res read_named_map(JsonReader& r, std::map<std::string, std::shared_ptr<T>>& out, ReadOne read_one) {
  BASE_TRY(r.begin_object());
  std::string_view key;
  while (r.next_key(key)) {
    std::string name(key);
    if (out.count(name)) return base::err(r.error("duplicate field `" + name + "`"));
    BASE_ASSIGN_OR_RETURN(auto item, read_one(r));
    out.emplace(std::move(name), std::move(item));
  }
  return {};
}

constexpr std::string_view kCatalogFields[] = {"tables", "indexes", "next_txn_id", "max_committed",
                                               "committed_txns"};

base::Result<PersistedCatalog, std::string> read_catalog(JsonReader& r) {
  PersistedCatalog pc;
  auto on_field = [&](size_t i) -> Res {
    switch (i) {
      case 0:
        return read_named_map(r, pc.catalog.tables, read_table);
      case 1:
        return read_named_map(r, pc.catalog.indexes, read_index);
      case 2: {
        BASE_ASSIGN_OR_RETURN(pc.next_txn_id, r.read_u64());
        return {};
      }
      case 3: {
        BASE_ASSIGN_OR_RETURN(pc.max_committed, r.read_u64());
        return {};
      }
      default: {
        BASE_TRY(r.begin_array());
        while (r.next_element()) {
          BASE_ASSIGN_OR_RETURN(uint64_t id, r.read_u64());
          pc.committed_txns.push_back(id);
        }
        return {};
      }
    }
  };
  BASE_TRY(r.read_fields({kCatalogFields, 0b11111}, on_field, "struct PersistedCatalog"));
  return pc;
}

}  // namespace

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
    return s.row_id == r.row_id && s.created_txn == r.created_txn && s.deleted == r.deleted_txn.has_value() &&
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

base::Result<PersistedCatalog, std::string> read_catalog_snapshot(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open(text));
  return read_catalog(r);
}

base::Result<PersistedCatalog, std::string> read_catalog_snapshot_padded(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open_padded(text));
  return read_catalog(r);
}

}  // namespace db_engine
