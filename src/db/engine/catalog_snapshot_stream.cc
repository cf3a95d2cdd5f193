// SnapshotStreamReader (catalog_snapshot.h): the snapshot read as it streams
// off the pages.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "base/json_reader.h"
#include "base/parallel.h"
#include "db/engine/catalog_snapshot.h"
#include "db/engine/catalog_snapshot_json.h"

namespace db_engine {

using base::JsonReader;
using base::JsonWriter;
using snapshot_json::read_row;
using snapshot_json::write_row;
using snapshot_json::write_table_schema;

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
        return open_bracket(c, d, rows_level);
      case '}':
      case ']':
        return close_bracket(c, d, rows_level);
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

  // An opening bracket: a row starting inside a rows array, a table's rows
  // array starting, or any other nesting.
  void open_bracket(char c, size_t d, bool rows_level) {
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
        levels[1].object && levels[2].object && !levels[2].expect_key && levels[2].key == "rows") {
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
  }

  // A closing bracket: the end of a rows array, or of any other nesting.
  void close_bracket(char c, size_t d, bool rows_level) {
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
