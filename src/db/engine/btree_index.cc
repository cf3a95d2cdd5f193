/*
 * Maintains the map from encoded keys to row ids and the ascending id list behind each key. A list
 * starts with one inline id, moves to a sorted vector at the second distinct id, and from then on
 * erases by marking. The index drops a key as soon as its list is empty.
 */
#include "db/engine/btree_index.h"

#include <algorithm>

namespace db_engine {

void IdList::insert(uint64_t id) {
  if (!spilled()) {
    if (one_n_ == 0) {
      one_ = id;
      one_n_ = 1;
      return;
    }
    if (one_ == id) return;
    if (!many_) many_ = std::make_unique<Spill>();
    many_->ids = one_ < id ? std::vector<uint64_t>{one_, id} : std::vector<uint64_t>{id, one_};
    one_n_ = 0;
    return;
  }
  Spill& s = *many_;
  // New rows carry the largest id, so this is normally an append.
  auto pos = std::lower_bound(s.ids.begin(), s.ids.end(), id);
  const size_t at = size_t(pos - s.ids.begin());
  if (pos != s.ids.end() && *pos == id) {
    if (erased(at)) {
      s.erased[at] = false;
      --s.erased_count;
    }
    return;
  }
  s.ids.insert(pos, id);
  // The flags run parallel to ids, so a new slot shifts them too; an empty flag vector means
  // nothing is marked.
  if (!s.erased.empty()) s.erased.insert(s.erased.begin() + std::ptrdiff_t(at), false);
}

bool IdList::erase(uint64_t id) {
  if (!spilled()) {
    if (one_n_ == 0 || one_ != id) return false;
    one_n_ = 0;
    return true;
  }
  Spill& s = *many_;
  auto pos = std::lower_bound(s.ids.begin(), s.ids.end(), id);
  const size_t at = size_t(pos - s.ids.begin());
  if (pos == s.ids.end() || *pos != id || erased(at)) return false;
  if (s.erased.empty()) s.erased.assign(s.ids.size(), false);
  s.erased[at] = true;
  ++s.erased_count;
  // With ten ids, four erases only leave marks; the fifth makes 2 * 5 >= 10 and shrinks the vector
  // to five.
  if (2 * s.erased_count >= s.ids.size()) compact();
  return true;
}

void IdList::compact() {
  Spill& s = *many_;
  size_t out = 0;
  for (size_t i = 0; i < s.ids.size(); ++i)
    if (!s.erased[i]) s.ids[out++] = s.ids[i];
  s.ids.resize(out);
  s.erased.clear();
  s.erased_count = 0;
  // A list emptied by erases holds nothing, as a new one does.
  if (s.ids.empty()) many_.reset();
}

std::optional<std::string> BTreeIndex::insert(const EncodedKey& key, uint64_t row_id) {
  auto [it, fresh] = entries_.try_emplace(key);
  auto& ids = it->second;
  // Checked before the list is touched, so a refused insert leaves the entry as it was.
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
  // Static, so the returned reference stays valid for a missing key.
  static const IdList kNone;
  auto it = entries_.find(key);
  if (it == entries_.end()) return kNone;
  return it->second;
}

}  // namespace db_engine
