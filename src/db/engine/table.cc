#include "db/engine/table.h"

namespace db_engine {

VersionedRow& TableSchema::append_row(VersionedRow row) {
  row_pos_[row.row_id] = rows.size();
  rows.push_back(std::move(row));
  return rows.back();
}

void TableSchema::remove_row(uint64_t row_id) {
  auto it = row_pos_.find(row_id);
  if (it == row_pos_.end()) return;
  size_t pos = it->second;
  row_pos_.erase(it);
  if (pos + 1 == rows.size()) {
    rows.pop_back();
    return;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(pos));
  for (size_t i = pos; i < rows.size(); ++i) row_pos_[rows[i].row_id] = i;
}

void TableSchema::reindex() {
  row_pos_.clear();
  row_pos_.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) row_pos_.emplace(rows[i].row_id, i);
  column_names_.clear();
  for (const auto& c : columns) column_names_.push_back(c.name);
}

std::optional<size_t> TableSchema::column_index(const std::string& column) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == column) return i;
  return std::nullopt;
}

}  // namespace db_engine
