#include "db/engine/catalog_snapshot.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "base/json_reader.h"
#include "base/parallel.h"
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

constexpr std::string_view kTableFields[] = {
    "name", "columns", "table_constraints", "primary_key_cols", "next_row_id", "rows"};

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
      return base::err(r.error_at(
          row_ends[i], "invalid length " + std::to_string(t->rows[i].values.size()) +
                           ", expected " + std::to_string(t->columns.size()) + " values in row " +
                           std::to_string(t->rows[i].row_id) + " of table `" + t->name + "`"));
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
Res read_named_map(JsonReader& r, std::map<std::string, std::shared_ptr<T>>& out,
                   ReadOne read_one) {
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

base::Result<PersistedCatalog, std::string> read_catalog_snapshot(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open(text));
  return read_catalog(r);
}

base::Result<PersistedCatalog, std::string> read_catalog_snapshot_padded(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JsonReader r, JsonReader::open_padded(text));
  return read_catalog(r);
}

}  // namespace db_engine

namespace db_engine {

namespace {

// Rows' text read at once: under the size the JSON reader validates with
// its fastest parser.
constexpr size_t kRowBatchBytes = size_t(256) << 10;
// A row sits at nesting level 5 of the snapshot (snapshot, tables, table,
// rows, row); a batch wraps its rows in four arrays so that each is read
// at the same depth, under the same nesting limit, as in the whole text.
constexpr std::string_view kBatchOpen = "[[[[";
constexpr std::string_view kBatchClose = "]]]]";
// Batches in a group, read on helper threads while the text after them is
// scanned.
constexpr size_t kBatchesAtOnce = 16;

}  // namespace

struct SnapshotStreamReader::State {
  struct Level {
    bool object = false;
    bool expect_key = false;
    std::string key;  // the member being read (levels 1-3 only)
  };
  struct TableRows {
    std::vector<VersionedRow> rows;
    std::vector<RowSpan> spans;
    bool canonical = true;  // every row's text is the writer's
  };
  // What may come next inside a rows array.
  enum class Next : uint8_t { FirstOrEnd, Row, CommaOrEnd };

  bool failed = false;
  uint64_t offset = 0;   // of the next byte fed
  std::string skeleton;  // the text without the rows arrays' contents
  std::vector<Level> levels;
  bool in_string = false, escape = false, string_is_key = false;
  std::string key_text;

  bool in_rows = false;  // inside the rows array of table `rows_table`
  size_t inner = 0;      // nesting inside the current row (0: between rows)
  TableRows* rows_table = nullptr;
  Next next = Next::FirstOrEnd;
  std::string batch;
  std::vector<std::pair<size_t, uint64_t>> batch_rows;  // batch offset, text offset of each row
  std::map<std::string, TableRows, std::less<>> tables;

  size_t depth() const { return levels.size(); }
  std::string& sink() { return inner > 0 ? batch : skeleton; }

  // Inside a row (inner > 0): takes bytes up to the row's end or the
  // chunk's, tracking only strings and nesting, and appends them to the
  // batch at once. The batch's reader checks everything else. Returns where
  // it stopped.
  size_t row_bytes(const char* p, size_t n, size_t i) {
    const size_t start = i;
    while (i < n) {
      if (in_string) {
        if (escape) {
          escape = false;
          ++i;
          continue;
        }
        // Most strings of a row are short names: look at a few bytes before
        // searching the rest.
        const size_t near = std::min(n, i + 24);
        while (i < near && p[i] != '"' && p[i] != '\\') ++i;
        if (i < near) {
          if (p[i] == '"')
            in_string = false;
          else
            escape = true;
          ++i;
          continue;
        }
        if (i == n) continue;
        const char* q = static_cast<const char*>(std::memchr(p + i, '"', n - i));
        const char* stop_at = q ? q : p + n;
        const char* b =
            static_cast<const char*>(std::memchr(p + i, '\\', size_t(stop_at - (p + i))));
        if (b) {
          escape = true;
          i = size_t(b - p) + 1;
        } else if (q) {
          in_string = false;
          i = size_t(q - p) + 1;
        } else {
          i = n;
        }
        continue;
      }
      const char c = p[i++];
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++inner;
      } else if ((c == '}' || c == ']') && --inner == 0) {
        batch.append(p + start, i - start);
        offset += i - start;
        next = Next::CommaOrEnd;
        if (batch.size() >= kRowBatchBytes && !flush()) fail();
        return i;
      }
    }
    batch.append(p + start, i - start);
    offset += i - start;
    return i;
  }

  void fail() {
    if (reading.joinable()) reading.join();
    in_flight.clear();
    failed = true;
    skeleton = std::string();
    batch = std::string();
    pending.clear();
    tables.clear();
  }

  void feed(const char* p, size_t n) {
    size_t i = 0;
    while (i < n && !failed) {
      if (inner > 0) {
        i = row_bytes(p, n, i);
        continue;
      }
      if (in_string) {
        // Copy up to the next quote or backslash in one go.
        const char* end = p + n;
        const char* q = static_cast<const char*>(std::memchr(p + i, '"', n - i));
        const char* stop_at = q ? q : end;
        const char* b =
            static_cast<const char*>(std::memchr(p + i, '\\', size_t(stop_at - (p + i))));
        if (escape) b = p + i;  // the byte after a backslash is taken as it is
        const char* stop = b ? b : stop_at;
        const size_t run = size_t(stop - (p + i));
        if (run > 0) {
          sink().append(p + i, run);
          if (string_is_key) key_text.append(p + i, run);
          i += run;
          offset += run;
          continue;
        }
        const char c = p[i];
        sink().push_back(c);
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
          if (string_is_key) return fail();  // names are compared as they stand
        } else {                             // the closing quote
          in_string = false;
          if (string_is_key) levels.back().key = key_text;
        }
        ++i;
        ++offset;
        continue;
      }
      const char c = p[i];
      structural(c);
      ++i;
      ++offset;
    }
  }

  void structural(char c) {
    const size_t d = depth();
    const bool rows_level = in_rows && d == 4;
    switch (c) {
      case '"':
        if (rows_level) return fail();
        in_string = true;
        string_is_key = d >= 1 && d <= 3 && levels.back().object && levels.back().expect_key;
        key_text.clear();
        sink().push_back(c);
        return;
      case '{':
      case '[':
        if (rows_level) {
          if (c != '{' || next == Next::CommaOrEnd) return fail();
          if (batch.empty())
            batch.assign(kBatchOpen);
          else
            batch.push_back(',');
          batch_rows.emplace_back(batch.size(), offset);
          inner = 1;
          batch.push_back(c);
          return;
        }
        if (!in_rows && c == '[' && d == 3 && levels[0].object && levels[0].key == "tables" &&
            levels[1].object && levels[2].object && !levels[2].expect_key &&
            levels[2].key == "rows") {
          auto [it, fresh] = tables.try_emplace(levels[1].key);
          if (!fresh) return fail();  // a table given twice: the whole text says how that reads
          rows_table = &it->second;
          in_rows = true;
          next = Next::FirstOrEnd;
          skeleton.push_back(c);
          levels.push_back({false, false, {}});
          return;
        }
        sink().push_back(c);
        levels.push_back({c == '{', c == '{', {}});
        return;
      case '}':
      case ']': {
        if (d == 0 || levels.back().object != (c == '}')) return fail();
        if (rows_level) {
          if (c != ']' || next == Next::Row) return fail();
          if (!flush()) return fail();
          in_rows = false;
          rows_table = nullptr;
          levels.pop_back();
          skeleton.push_back(c);
          return;
        }
        sink().push_back(c);
        levels.pop_back();
        return;
      }
      case ',':
        if (rows_level) {
          if (next != Next::CommaOrEnd) return fail();
          next = Next::Row;
          return;  // the batch puts its own commas between rows
        }
        if (d > 0 && levels.back().object) levels.back().expect_key = true;
        sink().push_back(c);
        return;
      case ':':
        if (rows_level) return fail();
        if (d > 0 && levels.back().object) levels.back().expect_key = false;
        sink().push_back(c);
        return;
      default:
        // Anything between a rows array's rows (even white space) is left to
        // the whole-text reader: the memo needs rows one comma apart.
        if (rows_level) return fail();
        sink().push_back(c);
        return;
    }
  }

  // A batch of rows' text, and what reading it gave.
  struct Batch {
    std::string text;  // kBatchOpen, rows with commas between, kBatchClose, padding
    size_t text_len = 0;
    std::vector<std::pair<size_t, uint64_t>> rows;
    TableRows* table = nullptr;
    bool ok = false;
    bool canonical = true;  // row texts are the writer's, row ids increase
    std::vector<VersionedRow> parsed;
    std::vector<RowSpan> spans;
  };
  std::vector<Batch> pending;

  // Puts the rows gathered so far aside; they are read, several batches at
  // once on helper threads, when enough have gathered.
  bool flush() {
    if (batch_rows.empty()) return true;
    Batch bt;
    bt.text_len = batch.size() + kBatchClose.size();
    batch.append(kBatchClose);
    batch.resize(bt.text_len + base::kJsonPadding, ' ');
    bt.text = std::move(batch);
    bt.rows = std::move(batch_rows);
    bt.table = rows_table;
    pending.push_back(std::move(bt));
    batch = std::string();
    batch.reserve(kRowBatchBytes + (size_t(64) << 10));
    batch_rows.clear();
    return pending.size() < kBatchesAtOnce || drain();
  }

  // Batches being read on helper threads while the text after them is
  // scanned here; their rows join their tables when the next group starts
  // (or at the end), in text order.
  std::vector<Batch> in_flight;
  std::thread reading;

  static void read_group(std::vector<Batch>& group) {
    base::run_in_shares(group.size(), base::worker_count(kBatchesAtOnce),
                        [&group](size_t from, size_t count) {
                          std::string scratch;
                          for (size_t i = from; i < from + count; ++i)
                            read_batch(group[i], scratch);
                        });
  }

  // Waits for the group in flight and appends its rows.
  bool collect() {
    if (reading.joinable()) reading.join();
    bool ok = true;
    for (Batch& bt : in_flight) {
      if (!bt.ok) {
        ok = false;
        break;
      }
      TableRows& tr = *bt.table;
      if (!bt.canonical || (!tr.spans.empty() && !bt.spans.empty() &&
                            tr.spans.back().row_id >= bt.spans.front().row_id))
        tr.canonical = false;
      tr.rows.insert(tr.rows.end(), std::make_move_iterator(bt.parsed.begin()),
                     std::make_move_iterator(bt.parsed.end()));
      tr.spans.insert(tr.spans.end(), bt.spans.begin(), bt.spans.end());
    }
    in_flight.clear();
    return ok;
  }

  // Collects the group in flight and sends the batches put aside after it.
  bool drain(bool wait = false) {
    if (!collect()) return false;
    in_flight = std::move(pending);
    pending.clear();
    if (in_flight.empty()) return true;
    if (!wait) {
      try {
        reading = std::thread([this] { read_group(in_flight); });
        return true;
      } catch (const std::system_error&) {
        // No thread to be had: the group is read here.
      }
    }
    read_group(in_flight);
    return collect();
  }

  static void read_batch(Batch& bt, std::string& scratch) {
    auto opened = JsonReader::open_padded(std::string_view(bt.text.data(), bt.text_len));
    if (!opened.ok()) return;
    JsonReader r = std::move(opened).value();
    for (int level = 0; level < 3; ++level) {
      if (!r.begin_array().ok() || !r.next_element()) return;
    }
    if (!r.begin_array().ok()) return;
    bt.parsed.reserve(bt.rows.size());
    while (r.next_element()) {
      auto row = read_row(r);
      if (!row.ok()) return;
      bt.parsed.push_back(std::move(row).value());
    }
    for (int level = 0; level < 3; ++level)
      if (r.next_element()) return;
    if (bt.parsed.size() != bt.rows.size()) return;
    // The memo: each row's place in the text, and whether its text is what
    // the writer gives for it.
    bt.spans.reserve(bt.rows.size());
    for (size_t k = 0; k < bt.rows.size(); ++k) {
      const VersionedRow& row = bt.parsed[k];
      const size_t at = bt.rows[k].first;
      const size_t end =
          k + 1 < bt.rows.size() ? bt.rows[k + 1].first - 1 : bt.text_len - kBatchClose.size();
      RowSpan span;
      span.row_id = row.row_id;
      span.created_txn = row.created_txn;
      span.deleted = row.deleted_txn.has_value();
      span.deleted_txn = row.deleted_txn.value_or(0);
      span.begin = bt.rows[k].second;
      span.end = span.begin + (end - at);
      if (bt.canonical) {
        scratch.clear();
        JsonWriter w(scratch);
        write_row(w, row);
        if ((k > 0 && bt.spans.back().row_id >= row.row_id) ||
            std::string_view(bt.text).substr(at, end - at) != scratch)
          bt.canonical = false;
      }
      bt.spans.push_back(span);
    }
    bt.text = std::string();
    bt.ok = true;
  }
};

SnapshotStreamReader::SnapshotStreamReader() : s_(std::make_unique<State>()) {}
SnapshotStreamReader::~SnapshotStreamReader() {
  if (s_->reading.joinable()) s_->reading.join();
}

void SnapshotStreamReader::feed(std::string_view chunk) {
  if (!s_->failed) s_->feed(chunk.data(), chunk.size());
}

bool SnapshotStreamReader::gave_up() const {
  return s_->failed;
}

std::optional<PersistedCatalog> SnapshotStreamReader::finish(std::shared_ptr<SnapshotMemo>* memo) {
  State& s = *s_;
  if (s.failed || s.in_string || s.in_rows || s.inner != 0 || !s.levels.empty() || !s.drain(true))
    return std::nullopt;
  auto parsed = read_catalog_snapshot(s.skeleton);
  if (!parsed.ok()) return std::nullopt;
  PersistedCatalog pc = std::move(parsed).value();
  auto out = std::make_shared<SnapshotMemo>();
  out->length = s.offset;
  for (auto& [name, tr] : s.tables) {
    auto it = pc.catalog.tables.find(name);
    if (it == pc.catalog.tables.end() || !it->second->rows.empty()) return std::nullopt;
    TableSchema& t = *it->second;
    for (const auto& row : tr.rows)
      if (row.values.size() != t.columns.size()) return std::nullopt;
    // The rows were gathered a batch at a time: give back the room the
    // vector grew beyond them.
    tr.rows.shrink_to_fit();
    t.rows = std::move(tr.rows);
    if (!tr.canonical) continue;
    tr.spans.shrink_to_fit();
    TableSpan& span = out->tables[name];
    std::string schema;
    JsonWriter w(schema);
    write_table_schema(w, t);
    span.schema_text = std::move(schema);
    span.rows = std::move(tr.spans);
  }
  s.tables.clear();
  if (memo) *memo = std::move(out);
  return pc;
}

}  // namespace db_engine
