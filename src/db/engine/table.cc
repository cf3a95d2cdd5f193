/*
 * Keeps the map from row id to index in `rows` in step with the row list. Appends and removals go
 * through set_position and clear_position, which work on slots_ or row_pos_ depending on dense_.
 * An id that does not fit moves the table to the hash map, and only reindex_positions brings it
 * back. Code that edits `rows` directly must rebuild the positions before the next lookup.
 */
#include "db/engine/table.h"

#include <algorithm>
#include <limits>

namespace db_engine {

namespace {

// The dense position table may cover at most this many ids for n versions;
// beyond it the ids are too sparse and a hash map holds the positions.
size_t dense_limit(size_t n) {
  return 4 * n + 1024;
}

// A slot holds position + 1 in 32 bits, so the largest position must leave room for that one.
constexpr size_t kMaxDensePos = std::numeric_limits<uint32_t>::max() - 1;

}  // namespace

void TableSchema::go_sparse() {
  row_pos_.clear();
  row_pos_.reserve(rows.size());
  for (size_t off = 0; off < slots_.size(); ++off)
    if (slots_[off] != 0) row_pos_.emplace(base_id_ + off, size_t(slots_[off] - 1));
  slots_.clear();
  slots_.shrink_to_fit();
  dense_ = false;
}

void TableSchema::set_position(uint64_t row_id, size_t pos) {
  if (dense_) {
    if (slots_.empty()) base_id_ = row_id;
    const uint64_t off = row_id - base_id_;
    // For an id below the base `off` has wrapped around, so that test comes first. With two rows
    // and base 100 the limit is 1036: id 1135 still fits, 1136 goes sparse.
    if (row_id < base_id_ || pos > kMaxDensePos ||
        (off >= slots_.size() && off >= dense_limit(rows.size() + 1))) {
      go_sparse();
    } else {
      if (off >= slots_.size()) slots_.resize(size_t(off) + 1, 0);
      slots_[size_t(off)] = uint32_t(pos + 1);
      return;
    }
  }
  row_pos_[row_id] = pos;
}

void TableSchema::clear_position(uint64_t row_id) {
  if (!dense_) {
    row_pos_.erase(row_id);
    return;
  }
  const uint64_t off = row_id - base_id_;
  if (row_id < base_id_ || off >= slots_.size()) return;
  // Trimming free slots off the end leaves slots_ empty once no id remains, which lets
  // set_position choose a new base.
  slots_[size_t(off)] = 0;
  while (!slots_.empty() && slots_.back() == 0) slots_.pop_back();
}

VersionedRow& TableSchema::append_row(VersionedRow row) {
  // Registered before the push, while rows.size() is still the index the new version will get.
  set_position(row.row_id, rows.size());
  rows.push_back(std::move(row));
  return rows.back();
}

void TableSchema::remove_row(uint64_t row_id) {
  auto at = position_of(row_id);
  if (!at) return;
  size_t pos = *at;
  clear_position(row_id);
  if (pos + 1 == rows.size()) {
    rows.pop_back();
    return;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(pos));
  // Later versions moved down by one, so removing from the middle costs time linear in what
  // follows.
  for (size_t i = pos; i < rows.size(); ++i) set_position(rows[i].row_id, i);
}

void TableSchema::reindex_positions() {
  slots_.clear();
  row_pos_.clear();
  base_id_ = 0;
  dense_ = true;
  if (rows.empty()) return;
  uint64_t lo = rows.front().row_id, hi = lo;
  for (const auto& r : rows) {
    lo = std::min(lo, r.row_id);
    hi = std::max(hi, r.row_id);
  }
  if (hi - lo < dense_limit(rows.size()) && rows.size() <= kMaxDensePos) {
    base_id_ = lo;
    slots_.assign(size_t(hi - lo) + 1, 0);
    for (size_t i = 0; i < rows.size(); ++i) {
      uint32_t& slot = slots_[size_t(rows[i].row_id - lo)];
      if (slot == 0) slot = uint32_t(i + 1);
    }
    return;
  }
  dense_ = false;
  row_pos_.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) row_pos_.emplace(rows[i].row_id, i);
}

void TableSchema::reindex() {
  reindex_positions();
  column_names_.clear();
  qualified_names_.clear();
  for (const auto& c : columns) {
    column_names_.push_back(c.name);
    qualified_names_.push_back(name + "." + c.name);
  }
}

std::optional<size_t> TableSchema::column_index(const std::string& column) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == column) return i;
  return std::nullopt;
}

}  // namespace db_engine
