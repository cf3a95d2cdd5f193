// BTreeIndex: a map from index keys to the row ids (VersionedRow row_id)
// holding them. Keys are stored in their order-preserving byte encoding
// (index_key.h) in a hash table, so an equality lookup costs one probe
// whatever the table's size; sorted() gives the entries in key order. A unique index holds at most one id per key and
// refuses a second (even the same id); a non-unique index keeps each key's ids
// in ascending row_id order, which is the table's row order. The definition
// (name, table, columns, unique) is persisted; entries are rebuilt from rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/engine/index_key.h"
#include "db/sql/planner.h"

namespace db_engine {

// The ascending row ids of one key. A single id (every key of a unique
// index, most keys of others) is held inline; more spill to the heap, and a
// list that has spilled stays there.
class IdList {
 public:
  size_t size() const { return many_.empty() ? one_n_ : many_.size(); }
  bool empty() const { return size() == 0; }
  const uint64_t* begin() const { return many_.empty() ? &one_ : many_.data(); }
  const uint64_t* end() const { return begin() + size(); }
  operator std::span<const uint64_t>() const { return {begin(), size()}; }
  std::vector<uint64_t> to_vector() const { return {begin(), end()}; }

  // Adds `id` in order unless present.
  void insert(uint64_t id);
  // Removes `id`; false when absent.
  bool erase(uint64_t id);

  friend bool operator==(const IdList& a, const IdList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  uint64_t one_ = 0;
  uint8_t one_n_ = 0;            // 0 or 1: ids held inline while `many_` is empty
  std::vector<uint64_t> many_;   // every id, once spilled
};

// The definition fields (name, table, columns) are the planner's IndexInfo.
class BTreeIndex : public IndexInfo {
 public:
  using Entries = std::unordered_map<EncodedKey, IdList>;

  BTreeIndex() = default;
  BTreeIndex(std::string name_, std::string table_, std::vector<std::string> columns_, bool unique_)
      : IndexInfo{std::move(name_), std::move(table_), std::move(columns_)}, unique(unique_) {}

  bool unique = false;

  // Unique: fails with "Unique index '<name>' violation" when the key has any
  // id, changing nothing. Non-unique: adds the id unless already there.
  std::optional<std::string> insert(const EncodedKey& key, uint64_t row_id);
  // Removes `row_id` from the key's list (dropping an emptied key); a missing
  // key or id is ignored.
  void remove(const EncodedKey& key, uint64_t row_id);
  // The key's ids, or an empty list.
  std::span<const uint64_t> lookup_eq(const EncodedKey& key) const;

  std::optional<std::string> insert(const IndexKey& key, uint64_t row_id) {
    return insert(encode_index_key(key), row_id);
  }
  void remove(const IndexKey& key, uint64_t row_id) { remove(encode_index_key(key), row_id); }
  std::span<const uint64_t> lookup_eq(const IndexKey& key) const {
    return lookup_eq(encode_index_key(key));
  }
  void clear() { entries_.clear(); }
  // Room for `keys` keys without rehashing.
  void reserve(size_t keys) { entries_.reserve(keys); }

  const Entries& entries() const { return entries_; }
  // The entries in key order.
  std::map<EncodedKey, std::vector<uint64_t>> sorted() const {
    std::map<EncodedKey, std::vector<uint64_t>> out;
    for (const auto& [k, ids] : entries_) out.emplace(k, ids.to_vector());
    return out;
  }
  size_t key_count() const { return entries_.size(); }

  std::string violation_text() const { return "Unique index '" + name + "' violation"; }

 private:
  Entries entries_;
};

}  // namespace db_engine
