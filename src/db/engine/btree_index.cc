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
  const size_t at = size_t(pos - many_.begin());
  if (pos != many_.end() && *pos == id) {
    if (erased(at)) {
      erased_[at] = false;
      --erased_count_;
    }
    return;
  }
  many_.insert(pos, id);
  if (!erased_.empty()) erased_.insert(erased_.begin() + std::ptrdiff_t(at), false);
}

bool IdList::erase(uint64_t id) {
  if (many_.empty()) {
    if (one_n_ == 0 || one_ != id) return false;
    one_n_ = 0;
    return true;
  }
  auto pos = std::lower_bound(many_.begin(), many_.end(), id);
  const size_t at = size_t(pos - many_.begin());
  if (pos == many_.end() || *pos != id || erased(at)) return false;
  if (erased_.empty()) erased_.assign(many_.size(), false);
  erased_[at] = true;
  ++erased_count_;
  if (2 * erased_count_ >= many_.size()) compact();
  return true;
}

void IdList::compact() {
  size_t out = 0;
  for (size_t i = 0; i < many_.size(); ++i)
    if (!erased_[i]) many_[out++] = many_[i];
  many_.resize(out);
  erased_.clear();
  erased_count_ = 0;
  // A list emptied by erases holds nothing, as a new one does.
  if (many_.empty()) many_.shrink_to_fit();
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

const IdList& BTreeIndex::lookup_eq(const EncodedKey& key) const {
  static const IdList kNone;
  auto it = entries_.find(key);
  if (it == entries_.end()) return kNone;
  return it->second;
}

}  // namespace db_engine
