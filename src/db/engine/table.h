// TableSchema and VersionedRow: a table's definition and every row version
// it holds, live and dead, in the order they were appended. Each version
// carries a row_id unique within its table (never reused), the id of the
// transaction that created it and, once deleted, of the one that deleted it.
// A row_id -> position map gives O(1) access to a version by id: a dense
// table indexed by row_id - base while the ids in use are dense enough
// (appended ids grow by one, so this is the usual case), a hash map when
// they are sparse. Rebuilding it after loading or pruning is a linear fill.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/sql/ast.h"
#include "db/sql/value.h"

namespace db_engine {

struct VersionedRow {
  uint64_t row_id = 0;
  uint64_t created_txn = 0;
  std::optional<uint64_t> deleted_txn;
  Row values;  // one per column, in column order
};

struct TableSchema {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> table_constraints;
  std::vector<std::string> primary_key_cols;
  uint64_t next_row_id = 1;
  std::vector<VersionedRow> rows;

  // Tells a table apart from an earlier, dropped table of the same name
  // (undo records name the incarnation they belong to). Not persisted:
  // a loaded table gets a fresh one.
  uint64_t incarnation = 0;

  // Position in `rows` of a row_id; nullopt when absent.
  std::optional<size_t> position_of(uint64_t row_id) const {
    if (dense_) {
      uint64_t off = row_id - base_id_;
      if (row_id < base_id_ || off >= slots_.size() || slots_[off] == 0) return std::nullopt;
      return size_t(slots_[off] - 1);
    }
    auto it = row_pos_.find(row_id);
    if (it == row_pos_.end()) return std::nullopt;
    return it->second;
  }
  VersionedRow* find_row(uint64_t row_id) {
    auto p = position_of(row_id);
    return p ? &rows[*p] : nullptr;
  }

  // Appends a version and registers its position.
  VersionedRow& append_row(VersionedRow row);
  // Removes the version with this id (a pop when it is the last one).
  void remove_row(uint64_t row_id);
  // Recomputes positions and plain column names after `rows` or `columns`
  // were replaced wholesale (loading, pruning, ALTER TABLE). Where a row_id
  // occurs twice (only a damaged snapshot can hold that), the first wins.
  void reindex();
  // Recomputes positions only (after versions were dropped from `rows`).
  void reindex_positions();

  // Plain column names in column order (for expression evaluation), and the
  // same qualified by the table name ("t.a").
  const std::vector<std::string>& column_names() const { return column_names_; }
  const std::vector<std::string>& qualified_names() const { return qualified_names_; }
  // Position of the first column with this exact name.
  std::optional<size_t> column_index(const std::string& column) const;

 private:
  void set_position(uint64_t row_id, size_t pos);
  void clear_position(uint64_t row_id);
  // Moves the positions into row_pos_ (ids no longer dense).
  void go_sparse();

  // Dense form: slots_[id - base_id_] = position + 1, 0 for no version.
  bool dense_ = true;
  uint64_t base_id_ = 0;
  std::vector<uint32_t> slots_;
  // Sparse form.
  std::unordered_map<uint64_t, size_t> row_pos_;
  std::vector<std::string> column_names_;
  std::vector<std::string> qualified_names_;
};

}  // namespace db_engine
