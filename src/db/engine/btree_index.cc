#include "db/engine/btree_index.h"

#include <algorithm>

namespace db_engine {

std::optional<std::string> BTreeIndex::insert(const EncodedKey& key, uint64_t row_id) {
  auto [it, fresh] = entries_.try_emplace(key);
  auto& ids = it->second;
  if (fresh) {
    ids.push_back(row_id);
    return std::nullopt;
  }
  if (unique && !ids.empty()) return violation_text();
  // Ids are kept ascending; new rows carry the largest id, so this is
  // normally an append.
  auto pos = std::lower_bound(ids.begin(), ids.end(), row_id);
  if (pos == ids.end() || *pos != row_id) ids.insert(pos, row_id);
  return std::nullopt;
}

void BTreeIndex::remove(const EncodedKey& key, uint64_t row_id) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  auto& ids = it->second;
  auto pos = std::lower_bound(ids.begin(), ids.end(), row_id);
  if (pos == ids.end() || *pos != row_id) return;
  ids.erase(pos);
  if (ids.empty()) entries_.erase(it);
}

std::span<const uint64_t> BTreeIndex::lookup_eq(const EncodedKey& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  return it->second;
}

}  // namespace db_engine
