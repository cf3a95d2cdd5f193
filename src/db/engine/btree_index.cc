#include "db/engine/btree_index.h"

#include <algorithm>

namespace db_engine {

std::optional<std::string> BTreeIndex::insert(const IndexKey& key, uint64_t row_id) {
  auto it = entries_.lower_bound(key);
  bool found = it != entries_.end() && compare_index_keys(it->first, key) == 0;
  if (!found) {
    entries_.emplace_hint(it, key, std::vector<uint64_t>{row_id});
    return std::nullopt;
  }
  auto& ids = it->second;
  if (unique && !ids.empty()) return violation_text();
  // Ids are kept ascending; new rows carry the largest id, so this is
  // normally an append.
  auto pos = std::lower_bound(ids.begin(), ids.end(), row_id);
  if (pos == ids.end() || *pos != row_id) ids.insert(pos, row_id);
  return std::nullopt;
}

void BTreeIndex::remove(const IndexKey& key, uint64_t row_id) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  auto& ids = it->second;
  auto pos = std::lower_bound(ids.begin(), ids.end(), row_id);
  if (pos == ids.end() || *pos != row_id) return;
  ids.erase(pos);
  if (ids.empty()) entries_.erase(it);
}

std::span<const uint64_t> BTreeIndex::lookup_eq(const IndexKey& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  return it->second;
}

}  // namespace db_engine
