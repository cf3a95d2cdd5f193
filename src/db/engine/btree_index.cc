#include "db/engine/btree_index.h"

#include <algorithm>

namespace db_engine {

void IdList::insert(uint64_t id) {
  if (many_.empty()) {
    if (one_n_ == 0) {
      one_ = id;
      one_n_ = 1;
      return;
    }
    if (one_ == id) return;
    many_ = one_ < id ? std::vector<uint64_t>{one_, id} : std::vector<uint64_t>{id, one_};
    one_n_ = 0;
    return;
  }
  // New rows carry the largest id, so this is normally an append.
  auto pos = std::lower_bound(many_.begin(), many_.end(), id);
  if (pos == many_.end() || *pos != id) many_.insert(pos, id);
}

bool IdList::erase(uint64_t id) {
  if (many_.empty()) {
    if (one_n_ == 0 || one_ != id) return false;
    one_n_ = 0;
    return true;
  }
  auto pos = std::lower_bound(many_.begin(), many_.end(), id);
  if (pos == many_.end() || *pos != id) return false;
  many_.erase(pos);
  return true;
}

std::optional<std::string> BTreeIndex::insert(const EncodedKey& key, uint64_t row_id) {
  auto [it, fresh] = entries_.try_emplace(key);
  auto& ids = it->second;
  if (!fresh && unique && !ids.empty()) return violation_text();
  ids.insert(row_id);
  return std::nullopt;
}

void BTreeIndex::remove(const EncodedKey& key, uint64_t row_id) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.erase(row_id) && it->second.empty()) entries_.erase(it);
}

std::span<const uint64_t> BTreeIndex::lookup_eq(const EncodedKey& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  return it->second;
}

}  // namespace db_engine
