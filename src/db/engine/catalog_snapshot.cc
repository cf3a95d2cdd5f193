// The JSON of the snapshot's parts and the reader of a whole snapshot text;
// the writers are in catalog_snapshot_writer.cc, the stream reader in
// catalog_snapshot_stream.cc.
#include "db/engine/catalog_snapshot.h"

#include <algorithm>
#include <map>
#include <memory>

#include "base/json_reader.h"
#include "db/engine/catalog_snapshot_json.h"
#include "db/sql/ast_json.h"
#include "db/sql/value_json.h"

namespace db_engine {

namespace snapshot_json {

using base::JsonReader;
using base::JsonWriter;
using Res = base::Result<void, std::string>;

void write_strings(JsonWriter& w, const std::vector<std::string>& names) {
  w.begin_array();
  for (const auto& n : names) w.write_string(n);
  w.end_array();
}

// The stream reader writes each row it has read with this function and compares the bytes with the
// stored text. A change of member order or format therefore makes rows stored earlier count as not
// canonical, and their tables are left out of the memo.
void write_row(JsonWriter& w, const VersionedRow& row) {
  w.begin_object();
  w.key("row_id");
  w.write_u64(row.row_id);
  w.key("created_txn");
  w.write_u64(row.created_txn);
  w.key("deleted_txn");
  // A version that is not deleted gets an explicit null. The reader also accepts a row without the
  // member, but such a text differs from what is written here.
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

// The members of write_table_schema come first and the rows last, so the schema part is one
// unbroken run of text that does not change when rows are added.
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
    // The reader hands out a view, which is copied into the result before the next element is
    // read.
    BASE_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
    out.emplace_back(s);
  }
  return out;
}

// A name's place in this array is both its case number in on_field and its bit in the mask of
// required members, so all three must change together. The same holds for the other field arrays
// below.
constexpr std::string_view kRowFields[] = {"row_id", "created_txn", "deleted_txn", "values"};

// read_fields calls on_field with the index of the member it has met, so members may come in any
// order. The number of values is not checked here, since a row does not know its table; read_table
// does that, and finish() for streamed rows.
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
        // Null leaves deleted_txn empty, the same state as when the member is missing.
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
          // Pushed together with the row, so that row_ends[i] belongs to rows[i] in the check
          // below.
          row_ends.push_back(r.mark());
        }
        return {};
      }
    }
  };
  // All six members are required, but rows may be an empty array. The stream reader relies on
  // this: it passes a text whose rows arrays have been emptied and adds the rows afterwards.
  BASE_TRY(r.read_fields({kTableFields, 0b111111}, on_field, "struct TableSchema"));
  for (size_t i = 0; i < t->rows.size(); ++i) {
    // With two columns, a row 7 of table t holding three values gives "invalid length 3, expected
    // 2 values in row 7 of table `t`", placed at the end of that row.
    if (t->rows[i].values.size() != t->columns.size())
      return base::err(r.error_at(
          row_ends[i], "invalid length " + std::to_string(t->rows[i].values.size()) +
                           ", expected " + std::to_string(t->columns.size()) + " values in row " +
                           std::to_string(t->rows[i].row_id) + " of table `" + t->name + "`"));
  }
  return t;
}

constexpr std::string_view kIndexFields[] = {"name", "table", "columns", "unique"};

// The table is kept as a name and not looked up, because the indexes may come before the tables in
// the document.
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
  // The map key is the outer member name; the item's own "name" member is read separately by
  // read_one and not compared with it.
  BASE_TRY(r.begin_object());
  std::string_view key;
  while (r.next_key(key)) {
    // Copied before read_one moves the reader on, since key is only a view.
    std::string name(key);
    // Tested before the item is read, so the error is raised at the repeated name. Without the
    // test, emplace would silently keep the first item and drop the second.
    if (out.count(name)) return base::err(r.error("duplicate field `" + name + "`"));
    BASE_ASSIGN_OR_RETURN(auto item, read_one(r));
    out.emplace(std::move(name), std::move(item));
  }
  return {};
}

constexpr std::string_view kCatalogFields[] = {"tables", "indexes", "next_txn_id", "max_committed",
                                               "committed_txns"};

// Reads top down: read_named_map calls read_table or read_index for each member, and read_table
// calls read_row. The first error ends the whole read, and no partly filled catalog is returned.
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
          // Ids are kept in document order, and repeated ones are not removed.
          pc.committed_txns.push_back(id);
        }
        return {};
      }
    }
  };
  // As all five members are required, the default counters of PersistedCatalog do not survive a
  // successful read.
  BASE_TRY(r.read_fields({kCatalogFields, 0b11111}, on_field, "struct PersistedCatalog"));
  return pc;
}

}  // namespace snapshot_json

base::Result<PersistedCatalog, std::string> read_catalog_snapshot(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(base::JsonReader r, base::JsonReader::open(text));
  return snapshot_json::read_catalog(r);
}

// Differs from read_catalog_snapshot only in how the reader is opened; both go through
// read_catalog and so accept the same documents.
base::Result<PersistedCatalog, std::string> read_catalog_snapshot_padded(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(base::JsonReader r, base::JsonReader::open_padded(text));
  return snapshot_json::read_catalog(r);
}

}  // namespace db_engine
